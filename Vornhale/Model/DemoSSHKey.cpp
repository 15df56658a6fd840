/*
 * Defines the one shared holder, which starts without a key pair.
 */
#include "Vornhale/Model/DemoSSHKey.hpp"

namespace vornhale {

DemoSSHKey DemoSSHKey::shared_;

} // namespace vornhale
