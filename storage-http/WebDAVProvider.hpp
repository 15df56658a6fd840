#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage-http/HTTPClient.hpp"
#include "storage/ProviderConfig.hpp"
#include "storage/SecretStore.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

class ProgressReporter;

// The storage of a folder on a WebDAV server: objects are files under their keys, each
// "/" of a key a subfolder. Folders are created with MKCOL as keys need them; the
// provider remembers which exist and shares one creation per folder between the
// operations that need it at once. The password is read from the secret store for
// every request, so a changed one is used at once.
class WebDAVProvider : public StorageProvider {
public:
    static constexpr const char* badAddress = "The address is not a valid http or https address.";
    static constexpr const char* notWebDAV = "The address does not answer like a WebDAV server.";

    // Throws ProviderError::invalidConfiguration for an unusable address; reads no secret
    // and sends nothing. `extraCAFile` adds certificates to trust for the server's TLS.
    WebDAVProvider(ProviderConfig config, std::shared_ptr<SecretStore> secrets,
                   std::optional<std::filesystem::path> extraCAFile = std::nullopt);
    // Waits for the folder creations under way, which are told to stop.
    ~WebDAVProvider() override;

    // The storage folder's address, ending in "/", without user information, query
    // or fragment.
    const std::string& root() const { return root_; }
    // The folder's path as the server writes it in hrefs: decoded, "/" in front, no
    // trailing "/".
    const std::string& rootPath() const { return rootPath_; }
    const std::string& username() const { return username_; }
    // Whether the server has asked this provider for Basic authentication; from then on
    // every request carries it from the start.
    bool basicRequested() const;
    // Whether this provider knows the folder (relative to the storage folder) to exist.
    bool knowsFolder(const std::string& folder) const;

    // A request with the Authorization header once Basic was asked for; throws for a
    // missing or unreadable password when a user name is set.
    HTTPClient::Request makeRequest(const std::string& method, const std::string& url, int timeoutSeconds) const;
    // The address of a path relative to the storage folder.
    std::string url(const std::string& path, bool folder) const;
    // One PROPFIND of the path; the answer whatever its status.
    HTTPClient::Response propfind(const std::string& path, bool folder, int depth,
                                  const std::vector<std::string>& properties, std::stop_token stop);
    // Creates the storage folder and its missing parents, outermost first.
    void createRoot(std::stop_token stop);
    // The credential for a challenge of the scheme ("Basic", "Digest"), or none.
    std::optional<HTTPCredential> credential(const std::string& scheme);

    // A failed answer as the storage error to throw.
    static ProviderError error(const HTTPClient::Response& response);
    static ProviderError error(int status, const Bytes& body, std::optional<double> retryAfter,
                               const std::optional<std::string>& location);

    ProviderCapabilities capabilities() const override;
    KeyNaming naming() const override;
    void connect(std::stop_token stop = {}) override;
    ProviderQuota quota(std::stop_token stop = {}) override;
    std::optional<std::string> upload(const std::string& key, const std::filesystem::path& file, std::int64_t size,
                                      const UploadProgress& progress, std::stop_token stop = {}) override;
    Bytes download(const std::string& key, const std::optional<std::string>& ref, ByteRange range,
                   std::stop_token stop = {}) override;
    Bytes download(const std::string& key, const std::optional<std::string>& ref, std::stop_token stop = {}) override;
    std::optional<RemoteObject> head(const std::string& key, const std::optional<std::string>& ref,
                                     std::stop_token stop = {}) override;
    void deleteObject(const std::string& key, const std::optional<std::string>& ref, std::stop_token stop = {}) override;
    std::vector<RemoteObject> list(const std::string& prefix, std::stop_token stop = {}) override;
    bool removeFolderIfEmpty(const std::string& folder, std::stop_token stop = {}) override;
    bool deleteFolder(const std::string& folder, std::stop_token stop = {}) override;

    // Returns once the folder exists on the server, creating it and its parents when
    // this provider does not know them.
    void ensureFolder(const std::string& folder, std::stop_token stop);

private:
    // One folder creation, owned by the provider and shared by all who wait for it.
    struct Creation {
        std::mutex lock;
        std::condition_variable_any finished;
        bool done = false;
        std::exception_ptr failure;
    };
    struct Authentication {
        std::mutex lock;
        bool basicRequested = false;
        bool warned = false;
    };
    struct FolderListing {
        std::vector<std::string> folders;
        std::vector<RemoteObject> objects;
    };

    HTTPClient::Response send(const HTTPClient::Request& request, const HTTPClient::Body& body,
                              std::optional<std::int64_t> bodyLimit, std::stop_token stop,
                              const HTTPClient::SentFunction& onSent = {});
    void judgeConnect(const HTTPClient::Response& response, bool afterCreation);
    std::shared_ptr<Creation> folderTask(const std::string& folder);
    void createFolder(const std::string& folder, std::stop_token stop);
    HTTPClient::Response mkcol(const std::string& url, std::stop_token stop);
    void forget(const std::string& folder);
    void forgetTree(const std::string& folder);
    HTTPClient::Response put(const std::string& key, const std::filesystem::path& file, std::int64_t size,
                             ProgressReporter& reporter, std::stop_token stop);
    std::optional<RemoteObject> headRequest(const std::string& key, std::stop_token stop);
    FolderListing listFolder(const std::string& folder, std::stop_token stop);
    std::string serverPath(const std::string& folder) const;

    std::string origin_;   // scheme://host[:port]
    std::string rootTarget_; // the encoded path of root_, ending in "/"
    std::string root_;
    std::string rootPath_;
    std::string username_;
    ProviderConfig config_;
    std::shared_ptr<SecretStore> secrets_;
    std::unique_ptr<HTTPClient> http_;

    mutable std::mutex lock_; // known_, creating_, creators_, reportsQuota_
    std::set<std::string> known_;
    std::map<std::string, std::shared_ptr<Creation>> creating_;
    std::vector<std::pair<std::shared_ptr<Creation>, std::jthread>> creators_;
    bool reportsQuota_ = false;
    mutable Authentication authentication_;
};

} // namespace vornhale
