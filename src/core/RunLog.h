// The media libraries' error lines of a conversion run, so that a failure can be shown with
// the libraries' own reasons beside the task's message. The window and the command-line tools
// collect them the same way.
//
// The collector is the logger's OnLog handler: `InstallRunLog` puts it there (on the logger of
// `FFLogger()`) when the logger has no handler yet. It runs on the logging thread, not on the
// main thread (the logger's TriggerEventInMainThread is switched off), so a worker never waits
// for the main thread to log. Install it on the main thread before media threads run.
#pragma once

#include <string>
#include <vector>

void InstallRunLog();

// Main thread. Forgets earlier lines and collects from now on.
void BeginRunLog();
// Main thread. Stops collecting and hands out the library lines of level error or worse
// collected since BeginRunLog, oldest first: the last kRunLogLines of them, without a line that
// repeats the one before it.
std::vector<std::string> EndRunLog();

inline constexpr size_t kRunLogLines = 8;

// "The media libraries reported:" and the lines, one a line; empty without lines.
std::string LibraryLinesText(const std::vector<std::string>& lines);
