// Where the program finds its help files and icons: in the source tree while
// developing, under share/ once installed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brantlow {

// The places tried for `relative`, a path below resources/ in the source
// tree such as "help/Brantlow.htc" or "icons/brantlow.svg", in order:
//   $BRANTLOW_DATA_DIR/<relative>
//   <folder of the executable>/../share/brantlow/<relative>, except icons:
//   <folder of the executable>/../share/icons/hicolor/scalable/apps/<name>
//   the source tree's resources/<relative>
std::vector<std::string> dataFileCandidates(std::string_view relative);

// The first candidate that is a regular file, or an empty string.
std::string findDataFile(std::string_view relative);

}  // namespace brantlow
