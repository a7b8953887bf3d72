// velloran-convert's batch: one watermark set on many files (BatchRun.cpp).
#pragma once

struct TlvFilesRecord;

#include <string>

// True when the command line asks for a batch (it names --out-dir).
bool IsBatchCommand(int argc, char** argv);
// Runs the batch the command line describes; returns the exit status.
int BatchMain(int argc, char** argv);

// Prepares the job's watermarks for its geometry in a child process (main.cpp); the process
// must have one thread when it is called.
bool PrepareJobWatermarks(TlvFilesRecord& job, int argc, char** argv, std::string& error);
