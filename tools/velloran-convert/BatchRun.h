// velloran-convert's batch: one watermark set on many files (BatchRun.cpp).
#pragma once

struct TJobFile;
struct TlvFilesRecord;

#include <string>

// True when the command line asks for a batch (it names --out-dir).
bool IsBatchCommand(int argc, char** argv);
// Runs the batch the command line describes; returns the exit status.
int BatchMain(int argc, char** argv);

// Prepares the job's watermarks for its geometry in a child process (main.cpp); the process
// must have one thread when it is called.
bool PrepareJobWatermarks(TlvFilesRecord& job, int argc, char** argv, std::string& error);

// Reads a job file for the command line: its warnings go to stderr; a missing image file is an
// error naming every missing one.
bool ReadCommandJob(const std::string& path, TJobFile& job, std::string& error);
