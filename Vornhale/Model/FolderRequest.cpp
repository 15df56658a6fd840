/*
 * Gives each folder action its fixed lower-case word; a value outside the enum falls back to
 * "upload".
 */
#include "Vornhale/Model/FolderRequest.hpp"

namespace vornhale {

std::string_view toString(FolderRequest::Action action) {
    switch (action) {
    case FolderRequest::Action::upload: return "upload";
    case FolderRequest::Action::free: return "free";
    case FolderRequest::Action::download: return "download";
    }
    return "upload";
}

} // namespace vornhale
