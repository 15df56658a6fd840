#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "storage/ProviderConfig.hpp"

namespace vornhale {

// The SSH servers' host keys learnt by testing storages not yet saved, kept for the add or
// save that follows. One per process; entries are only added or replaced and live as long as
// the process. Each lookup and each store holds the lock alone: servers are asked outside it.
class HostKeys {
public:
    static HostKeys& shared();

    // The storage's id, "|", its "host" setting, "|" and its "port" setting as written ("22"
    // without one): a changed server is asked again, the same one only once.
    static std::string key(const ProviderConfig& config);
    // The port the server is asked at: the "port" setting as a decimal number, a leading "+"
    // or "-" allowed; 22 when it is absent, empty or not a number. A number out of range comes
    // back as 0, which the fetch refuses as no port.
    static int port(const ProviderConfig& config);

    std::optional<std::string> lookup(const std::string& key) const;
    void store(const std::string& key, const std::string& hostKey);

private:
    mutable std::mutex lock_;
    std::map<std::string, std::string> keys_;
};

} // namespace vornhale
