/*
 * Produces the string that tells two files with the same inode number apart. The constructor
 * settles once whether the tree gives file handles, and at() and of() then both go through read()
 * in that mode, so one reader never mixes handles with birth times and its results stay
 * comparable.
 */
#include "fs/ItemIdentity.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace vornhale {

GenerationReader::GenerationReader(int treeDescriptor) {
    // Must be set before the trial call, which otherwise would not try a handle. Only the two "not
    // supported" errors switch to birth times; any other failure leaves handles on.
    handles_ = true;
    if (!of(treeDescriptor) && (errno == EOPNOTSUPP || errno == ENOSYS)) handles_ = false;
}

std::optional<std::string> GenerationReader::at(int directory, const char* name) const {
    return read(directory, name, false);
}

std::optional<std::string> GenerationReader::of(int descriptor) const { return read(descriptor, "", true); }

std::optional<std::string> GenerationReader::read(int directory, const char* name, bool empty) const {
    if (handles_) {
        // file_handle ends in an array without a size, so the buffer adds room for the largest
        // handle.
        alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
        auto* handle = reinterpret_cast<file_handle*>(buffer);
        handle->handle_bytes = MAX_HANDLE_SZ;
        int mountID = 0;
        if (::name_to_handle_at(directory, name, handle, &mountID, empty ? AT_EMPTY_PATH : 0) != 0) return std::nullopt;
        // handle_bytes now holds the real length: an 8-byte handle after its 4-byte type gives 12
        // raw bytes, not readable text.
        std::string generation(sizeof(handle->handle_type) + handle->handle_bytes, '\0');
        std::memcpy(generation.data(), &handle->handle_type, sizeof(handle->handle_type));
        std::memcpy(generation.data() + sizeof(handle->handle_type), handle->f_handle, handle->handle_bytes);
        return generation;
    }
    struct statx st {};
    const int flags = AT_SYMLINK_NOFOLLOW | (empty ? AT_EMPTY_PATH : 0);
    if (::statx(directory, name, flags, STATX_BTIME, &st) != 0) return std::nullopt;
    if (!(st.stx_mask & STATX_BTIME)) return std::string(); // nothing beyond the inode number to go by
    return std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
}

} // namespace vornhale
