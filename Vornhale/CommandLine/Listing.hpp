#pragma once

#include <map>
#include <string>
#include <vector>

namespace vornhale {
class AppModel;
}

namespace vornhale::CommandLineInterface {

// `vornhale ls <folder> [path]`: the files the folder's state database knows, with where
// their content is.
void ls(AppModel& model, const std::vector<std::string>& words);
// `vornhale activity [<folder>] [--limit n]`: the latest events, the newest last.
void activity(AppModel& model, const std::vector<std::string>& words, const std::map<std::string, std::string>& options);

} // namespace vornhale::CommandLineInterface
