// The view's changes made through the kernel.

#include "fphost/DomainView.hpp"

#include <cerrno>

namespace vornhale::fp {

void DomainView::setAttributes(FuseRequest request, std::uint64_t, const AttributeChange&) { request.fail(EROFS); }
void DomainView::createFile(FuseRequest request, std::uint64_t, const std::string&, mode_t, fuse_file_info*) {
    request.fail(EROFS);
}
// Only folders, files and links can reach the extension.
void DomainView::makeNode(FuseRequest request, std::uint64_t, const std::string&, mode_t) { request.fail(EPERM); }
void DomainView::makeDirectory(FuseRequest request, std::uint64_t, const std::string&, mode_t) { request.fail(EROFS); }
void DomainView::makeSymbolicLink(FuseRequest request, const std::string&, std::uint64_t, const std::string&) {
    request.fail(EROFS);
}
void DomainView::makeLink(FuseRequest request, std::uint64_t, std::uint64_t, const std::string&) { request.fail(EPERM); }
void DomainView::rename(FuseRequest request, std::uint64_t, const std::string&, std::uint64_t, const std::string&,
                        unsigned) {
    request.fail(EROFS);
}
void DomainView::remove(FuseRequest request, std::uint64_t, const std::string&, bool) { request.fail(EROFS); }
void DomainView::write(FuseRequest request, std::uint64_t, fuse_bufvec*, off_t) { request.fail(EROFS); }
void DomainView::fsync(FuseRequest request, std::uint64_t, bool) { request.ok(); }
void DomainView::setXattr(FuseRequest request, std::uint64_t, const std::string& name, const char*, std::size_t, int) {
    request.fail(name == datalessAttribute ? EPERM : EROFS);
}
void DomainView::removeXattr(FuseRequest request, std::uint64_t, const std::string& name) {
    request.fail(name == datalessAttribute ? EPERM : EROFS);
}

} // namespace vornhale::fp
