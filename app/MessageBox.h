// Message boxes, file dialogs and modal windows as the windows ask for them. The windows hold
// a TMessageBoxFunc, a TFileDialogFunc and a TShowModalFunc, which show modal windows by
// default; tests put functions in their place that record and answer.
#pragma once

#include <functional>
#include <string>

// OpenFolderPlay: "Open folder", "Play" and "Close" (the end of a run that wrote a file).
enum class TMsgButtons { Ok, YesNo, OpenFolderPlay };
enum class TMsgIcon { None, Warning, Question, Information, Error };

// Answers, by the numbers the windows compare with. "Close", and a box closed by its title
// bar, answer mrOk.
enum TModalResult { mrNone = 0, mrOk = 1, mrYes = 6, mrNo = 7, mrOpenFolder = 100, mrPlay = 101 };

using TMessageBoxFunc = std::function<int(const std::string& text, const std::string& caption,
                                          TMsgButtons buttons, TMsgIcon icon)>;

class QDialog;
class QFileDialog;

// Runs a prepared file dialog (filters, options) and returns the chosen path, or an empty
// string when the user cancelled.
using TFileDialogFunc = std::function<std::string(QFileDialog& dialog)>;

// Shows a window modally (QDialog::exec) and returns its result.
using TShowModalFunc = std::function<int(QDialog& dialog)>;
