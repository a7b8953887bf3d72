// The program's command line: `velloran [FILE...]`, and the options of scripts/screenshot.sh.
#pragma once

#include <QStringList>

#include <string>
#include <vector>

class TfrmMain;

// The options that take a value (the value is no file).
inline const QStringList kValueOptions = {"--screenshot", "--window", "--video",      "--add-text",
                                          "--add-image",  "--at",     "--size",       "--fit",
                                          "--tab",        "--queue",  "--window-size"};

// The files named by `arguments` (the program's name first, as QCoreApplication::arguments
// gives them): every argument that is no option nor an option's value, in order ("--" ends
// the options). A "file:" address becomes its path; a relative path is made absolute.
std::vector<std::string> CommandLineFiles(const QStringList& arguments);

// Adds `files` to the window's queue as "Add Video" does (folders as their videos); the first
// that can be shown is shown.
void OpenCommandLineFiles(TfrmMain& window, const std::vector<std::string>& files);
