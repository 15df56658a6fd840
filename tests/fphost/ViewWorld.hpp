#pragma once

// A domain of the test extension shown through its host's view: the extension's folder to
// lay a tree in before the view is shown, and helpers to read what the view shows.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <random>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "fp/DomainManager.hpp"
#include "fp/Manager.hpp"
#include "fphost/DomainView.hpp"
#include "fphost/HostWorld.hpp"
#include "platform/Files.hpp"

namespace vornhale::testing {

using fp::Domain;
using fp::DomainManager;


inline std::string randomText(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string text(size, '\0');
    for (auto& c : text) c = static_cast<char>(random());
    return text;
}

// The domain's view, mounted by its host through the manager.
inline fs::path present(const Domain& domain) {
    auto manager = fp::Manager::forDomain(domain);
    if (!manager) throw std::runtime_error("no manager");
    std::promise<std::pair<std::optional<fs::path>, std::optional<fp::Error>>> answer;
    manager->getUserVisibleURL(fp::rootContainerItemIdentifier,
                               [&](std::optional<fs::path> url, std::optional<fp::Error> error) {
                                   answer.set_value({std::move(url), std::move(error)});
                               });
    auto [url, error] = answer.get_future().get();
    if (error) throw *error;
    return *url;
}

inline std::optional<std::string> attribute(const fs::path& path, const std::string& name) {
    char buffer[4096];
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
    if (size < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(size));
}

inline std::string listedAttributes(const fs::path& path) {
    char buffer[4096];
    const ssize_t size = ::llistxattr(path.c_str(), buffer, sizeof buffer);
    return size < 0 ? std::string("<failed>") : std::string(buffer, static_cast<std::size_t>(size));
}

inline struct stat statOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
    return st;
}

inline std::string quoted(const fs::path& path) { return shellQuote(path.string()); }

// Same names, kinds, bytes and link targets on both sides.
inline bool sameTree(const fs::path& a, const fs::path& b) {
    return run("diff -r --no-dereference " + quoted(a) + " " + quoted(b) + " >/dev/null 2>&1").exitCode == 0;
}

// A call on the domain's manager made inside its host, through the test extension's service.
inline XpcMessage managerCall(const Domain& domain, const XpcMessage& call) {
    auto manager = fp::Manager::forDomain(domain);
    std::promise<std::shared_ptr<fp::Service>> found;
    manager->getService(managerServiceName, fp::rootContainerItemIdentifier,
                        [&](std::shared_ptr<fp::Service> service, std::optional<fp::Error>) { found.set_value(service); });
    const auto service = found.get_future().get();
    if (!service) throw std::runtime_error("no manager service");
    return service->connection()->call(call);
}

// The errno a manager call failed with in the POSIX domain; 0 without an error, -1 for another domain.
inline int managerErrno(const XpcMessage& answer) {
    if (answer["error"].is_null()) return 0;
    return answer["error"]["domain"] == "posix" ? answer["error"]["code"].get<int>() : -1;
}

class ViewTest : public ::testing::Test {
protected:
    // The domain is added once the test's tree is laid, so that its first listing holds it.
    fs::path show() {
        DomainManager::add(domain);
        return present(domain);
    }
    fs::path source(const std::string& relative = {}) const {
        return relative.empty() ? world.folders() / "d1" : world.folders() / "d1" / relative;
    }

    HostWorld world;
    Domain domain{"d1", "Docs"};
};

inline constexpr const char* marker = fp::DomainView::datalessAttribute;

} // namespace vornhale::testing
