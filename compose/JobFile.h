// The job file: a watermark set (and optionally the output's format, size and fit) as JSON,
// UTF-8, documented in docs/job-file.md. Reading refuses a wrong type or value with the key's
// path, the reason and the line ("items[1].anchor: \"bottom-rihgt\" is not an anchor (line 7)");
// an unknown key is a warning. Writing is atomic (a temporary file renamed over the target).
// Any thread; no GUI needed.
#pragma once

#include "compose/Watermark.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

constexpr int kJobFileVersion = 1;

struct TJobOutput {
    std::string Format;  // the window's name ("MP4"); empty: not given
    std::string Size;    // an entry of the format's frame size list; empty: not given
    std::optional<TFrameFit> Fit;
    bool operator==(const TJobOutput&) const = default;
};

struct TJobFile {
    std::vector<TWatermark> Items;
    std::optional<TJobOutput> Output;
    bool operator==(const TJobFile&) const = default;
};

// Checks of the output's names, which the file itself does not know: each returns "" when the
// name is good, else the reason ("\"MP5\" is not an output format").
struct TJobNameChecks {
    std::function<std::string(const std::string& format)> Format;
    std::function<std::string(const std::string& format, const std::string& size)> Size;
};

// What reading found besides the set: warnings (unknown keys and the like) and the image files
// that do not exist (index in Items and the message naming the file).
struct TJobReport {
    std::vector<std::string> Warnings;
    std::vector<std::pair<int, std::string>> MissingImages;
};

// Parses the text of a job file; relative image paths are taken from `folder`. False with
// `error` (path, reason, line) on the first wrong value; `job` is then left as it was.
bool ParseJobText(const std::string& text, const std::string& folder, TJobFile& job,
                  std::string& error, TJobReport& report, const TJobNameChecks& checks = {});
// Reads the file at `path` (its folder for relative image paths).
bool ReadJobFile(const std::string& path, TJobFile& job, std::string& error, TJobReport& report,
                 const TJobNameChecks& checks = {});

// The text of a job file; image files inside `folder` are written relative to it.
std::string JobText(const TJobFile& job, const std::string& folder);
// Writes the file atomically; false with `error` naming the file and the system's reason.
bool WriteJobFile(const std::string& path, const TJobFile& job, std::string& error);
