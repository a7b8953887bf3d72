// The program's command line: `velloran [FILE]`, and the options of scripts/screenshot.sh.
#pragma once

#include <QStringList>

#include <string>
#include <vector>

class TfrmMain;

// The options that take a value (the value is no file).
inline const QStringList kValueOptions = {"--screenshot", "--window",    "--video",
                                          "--add-text",   "--add-image", "--at"};

// The files named by `arguments` (the program's name first, as QCoreApplication::arguments
// gives them): every argument that is no option nor an option's value, in order ("--" ends
// the options). A "file:" address becomes its path; a relative path is made absolute.
std::vector<std::string> CommandLineFiles(const QStringList& arguments);

// Opens the first of `files` in the window as "Add Video" does. The window edits one video
// at a time: the others are named in a message and not opened.
void OpenCommandLineFiles(TfrmMain& window, const std::vector<std::string>& files);
