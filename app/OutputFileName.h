// Naming of output files. Main thread only (it reads and writes the settings file).
#pragma once

#include "app/MessageBox.h"

#include <string>

class TGlobalObject;

// Full path of a file that does not exist yet in the output folder of the settings:
// base name of `input_file` + "_(new)" or "_(new_N)" + `suffix`. When the folder is missing
// and cannot be created, `message_box` tells the user and the default folder is used (and
// stored).
std::string MakeOutputFileName(const TGlobalObject& global, const std::string& input_file,
                               const std::string& suffix, const TMessageBoxFunc& message_box);
