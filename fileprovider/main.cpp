// vornhale-fileprovider: the File Provider host serving kept folders through their runtime.
//
//   vornhale-fileprovider --domain <id> | --present-all | --disable <id> | --enable <id>
//                         | --remove all|preserve --domain <id>

#include <string>
#include <vector>

#include "core/config/VornhalePaths.hpp"
#include "fileprovider/FileProviderExtension.hpp"
#include "fp/System.hpp"
#include "fphost/HostProgram.hpp"

int main(int argc, char** argv) {
    using namespace vornhale;
    fp::System::setRoots(VornhalePaths::container() / "FileProvider", VornhalePaths::realHome() / "CloudStorage");
    // Its shutdown stops every runtime, so that each record is left clean.
    FileProviderExtensionFactory factory;
    return fp::runHost(std::vector<std::string>(argv + 1, argv + argc), factory);
}
