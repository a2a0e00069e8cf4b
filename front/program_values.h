#pragma once
// The three values the command line gives the whole run. They are set once at
// start-up, before the run mode is chosen, and never changed afterwards.
#include <string>

namespace psdsplit {

extern std::string PSD_fullpath_str;         // argument 1, cleaned: the document
extern std::string ScaleRatio_float;         // argument 2 exactly as given: the scale text
extern std::string SaveFolder_fullpath_str;  // argument 3, cleaned: save folder or "readres"

}  // namespace psdsplit
