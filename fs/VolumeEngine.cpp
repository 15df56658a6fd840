/*
 * Gives the engine interface's virtual destructor its one out-of-line definition.
 */
#include "fs/VolumeEngine.hpp"

namespace vornhale {

VolumeEngine::~VolumeEngine() = default;

} // namespace vornhale
