// The File Provider host with the test extension over plain folders
// (<container>/TestFolders/<domain id>), until the room's own extension serves domains.

#include <string>
#include <vector>

#include "core/config/VornhalePaths.hpp"
#include "fp/System.hpp"
#include "fphost/HostProgram.hpp"
#include "support/FolderExtension.hpp"

int main(int argc, char** argv) {
    using namespace vornhale;
    fp::System::setRoots(VornhalePaths::container() / "FileProvider", VornhalePaths::realHome() / "CloudStorage");
    testing::FolderExtensionFactory factory(VornhalePaths::container() / "TestFolders");
    return fp::runHost(std::vector<std::string>(argv + 1, argv + argc), factory);
}
