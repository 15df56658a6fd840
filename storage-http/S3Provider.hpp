#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage-http/ByteBudget.hpp"
#include "storage-http/HTTPClient.hpp"
#include "storage-http/S3Location.hpp"
#include "storage-http/SigV4.hpp"
#include "storage/ProviderConfig.hpp"
#include "storage/SecretStore.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

class ProgressReporter;

// The storage of an S3-compatible bucket. A folder is only a key prefix, and refs are
// neither given nor used. Keys are read from the secret store for every request, so a
// changed key is used at once.
class S3Provider : public StorageProvider {
public:
    struct Tuning {
        std::int64_t multipartThreshold = 67108864;
        std::int64_t partSize = 16777216;
        int partConcurrency = 4;
        int partAttempts = 3;
        double partRetryDelay = 1.0;
        int listPageSize = 1000;
        std::optional<bool> unsignedPayload; // none: exactly over https
    };

    static constexpr const char* emptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    static constexpr std::int64_t partBudgetBytes = 67108864;

    // Throws what the settings make impossible; reads no secret and sends nothing.
    // `extraCAFile` adds certificates to trust for the endpoint's TLS.
    S3Provider(ProviderConfig config, std::shared_ptr<SecretStore> secrets,
               std::optional<std::filesystem::path> extraCAFile = std::nullopt);

    const S3Location& location() const { return location_; }
    const Tuning& tuning() const { return tuning_; }

    std::string requestPath(const std::optional<std::string>& key) const;
    std::string payloadHash(const Bytes& body) const;
    bool signsPayload() const;

    // A complete signed request; throws for missing keys or an address that does not form.
    HTTPClient::Request signedRequest(const std::string& method, const std::optional<std::string>& key,
                                      const QueryPairs& query,
                                      const std::vector<std::pair<std::string, std::string>>& headers, int timeoutSeconds,
                                      const std::string& payloadHash, Date date) const;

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
    std::set<std::string> deleteObjects(const std::vector<RemoteObject>& objects, std::stop_token stop = {}) override;

    // The part size of a multipart upload of `size` bytes: no upload needs more than
    // 10,000 parts.
    std::int64_t partSizeFor(std::int64_t size) const;

private:
    HTTPClient::Response send(const std::string& method, const std::optional<std::string>& key,
                              const QueryPairs& query, const std::vector<std::pair<std::string, std::string>>& headers,
                              int timeoutSeconds, const std::string& payloadHash, const HTTPClient::Body& body,
                              std::optional<std::int64_t> bodyLimit, const HTTPClient::SentFunction& onSent,
                              std::stop_token stop);
    void uploadWhole(const std::string& key, const std::filesystem::path& file, int fd, std::int64_t size,
                     ProgressReporter& reporter, std::stop_token stop);
    void uploadParts(const std::string& key, int fd, std::int64_t size, ProgressReporter& reporter,
                     std::stop_token stop);
    std::string uploadPart(const std::string& key, const std::string& uploadId, int fd, int number,
                           std::int64_t offset, std::int64_t length, ProgressReporter& reporter, std::stop_token stop);
    void completeUpload(const std::string& key, const std::string& uploadId, const std::vector<std::string>& etags,
                        std::stop_token stop);
    std::optional<std::set<std::string>> deleteBatch(const std::vector<RemoteObject>& batch, std::stop_token stop);

    ProviderCapabilities capabilities_;
    S3Location location_;
    ProviderConfig config_;
    std::shared_ptr<SecretStore> secrets_;
    Tuning tuning_;
    std::unique_ptr<HTTPClient> http_;
    ByteBudget partBudget_{partBudgetBytes};
};

} // namespace vornhale
