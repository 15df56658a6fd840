#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/fuse/FuseRequest.hpp"

struct fuse_file_info;
struct fuse_bufvec;

namespace vornhale {

// A change of attributes asked for by one request; a time may be UTIME_NOW in tv_nsec.
struct AttributeChange {
    std::optional<mode_t> mode;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::optional<off_t> size;
    std::optional<timespec> atime;
    std::optional<timespec> mtime;
};

// What the kernel keeps of a mounted volume, for the volume to drop when something changes
// underneath it. Items are the kernel's node ids.
class KernelCache {
public:
    virtual ~KernelCache();
    // The item's attributes, and with `content` its cached pages too. Must not be asked
    // for pages while a request on the item waits for the caller (the kernel holds them).
    virtual void invalidateItem(std::uint64_t item, bool content) = 0;
    // The kernel's entry of a name in a folder (a name that came, went or moved), so that the
    // next lookup asks the volume instead of waiting for the entry to expire. The kernel
    // drops it on a thread of the cache's own, since it waits for the folder's requests
    // under way; the answer is ready once it did (or the volume is gone), and at once when
    // asked on one of the threads that serve requests, which must not wait for it.
    virtual std::shared_future<void> invalidateEntry(std::uint64_t folder, const std::string& name) = 0;
};

// The operations of a mounted volume, as the FUSE session hands them over. Items are the
// kernel's node ids (1 is the volume's top). Every operation answers its request exactly
// once, at once or later from another thread; forget has nothing to answer.
class VolumeOperations {
public:
    virtual ~VolumeOperations();

    // The kernel's cache of the mounted volume, or null once it is gone. Set by the session
    // that serves the volume.
    virtual void attach(KernelCache* cache) { (void)cache; }

    virtual void lookup(FuseRequest request, std::uint64_t directory, const std::string& name) = 0;
    virtual void forget(std::uint64_t item, std::uint64_t count) = 0;
    virtual void getAttributes(FuseRequest request, std::uint64_t item) = 0;
    virtual void setAttributes(FuseRequest request, std::uint64_t item, const AttributeChange& change) = 0;
    virtual void readSymbolicLink(FuseRequest request, std::uint64_t item) = 0;

    virtual void createFile(FuseRequest request, std::uint64_t directory, const std::string& name, mode_t mode,
                            fuse_file_info* info) = 0;
    virtual void makeNode(FuseRequest request, std::uint64_t directory, const std::string& name, mode_t mode) = 0;
    virtual void makeDirectory(FuseRequest request, std::uint64_t directory, const std::string& name, mode_t mode) = 0;
    virtual void makeSymbolicLink(FuseRequest request, const std::string& target, std::uint64_t directory,
                                  const std::string& name) = 0;
    virtual void makeLink(FuseRequest request, std::uint64_t item, std::uint64_t directory,
                          const std::string& name) = 0;
    virtual void rename(FuseRequest request, std::uint64_t directory, const std::string& name,
                        std::uint64_t newDirectory, const std::string& newName, unsigned flags) = 0;
    virtual void remove(FuseRequest request, std::uint64_t directory, const std::string& name, bool isDirectory) = 0;

    virtual void open(FuseRequest request, std::uint64_t item, fuse_file_info* info) = 0;
    // Ends the open `info` stands for (its handle as the open answered it).
    virtual void release(FuseRequest request, std::uint64_t item, fuse_file_info* info) = 0;
    virtual void flush(FuseRequest request, std::uint64_t item) = 0;
    virtual void read(FuseRequest request, std::uint64_t item, std::size_t size, off_t offset) = 0;
    // The data lives only for the length of the call.
    virtual void write(FuseRequest request, std::uint64_t item, fuse_bufvec* data, off_t offset) = 0;
    virtual void fsync(FuseRequest request, std::uint64_t item, bool dataOnly) = 0;

    virtual void openDirectory(FuseRequest request, std::uint64_t item, fuse_file_info* info) = 0;
    // With `plus`, every entry comes with its attributes and a reference for the kernel.
    virtual void readDirectory(FuseRequest request, std::uint64_t item, std::size_t size, off_t offset,
                               fuse_file_info* info, bool plus) = 0;
    virtual void releaseDirectory(FuseRequest request, std::uint64_t item, fuse_file_info* info) = 0;
    virtual void fsyncDirectory(FuseRequest request, std::uint64_t item, bool dataOnly) = 0;

    virtual void statistics(FuseRequest request, std::uint64_t item) = 0;

    // Names as Linux clients give them, with their namespace ("user.x").
    virtual void getXattr(FuseRequest request, std::uint64_t item, const std::string& name, std::size_t size) = 0;
    virtual void listXattrs(FuseRequest request, std::uint64_t item, std::size_t size) = 0;
    virtual void setXattr(FuseRequest request, std::uint64_t item, const std::string& name, const char* value,
                          std::size_t size, int flags) = 0;
    virtual void removeXattr(FuseRequest request, std::uint64_t item, const std::string& name) = 0;
};

} // namespace vornhale
