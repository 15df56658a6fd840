#pragma once

#include <memory>
#include <string>

#include "platform/Xpc.hpp"

namespace vornhale::fp {

// A service the extension offers to the domain's clients: a name and the endpoint of its
// own listener, which the framework hands out.
class ServiceSource {
public:
    virtual ~ServiceSource() = default;
    virtual std::string serviceName() const = 0;
    // The listener's endpoint; the same one every time.
    virtual XpcEndpoint makeListenerEndpoint() = 0;
    // A restricted source leaves who may connect to the framework, which here checks every
    // peer's uid (platform/Xpc).
    virtual bool isRestricted() const { return false; }
};

// A service as a client of the domain receives it.
class Service {
public:
    Service(std::string name, XpcEndpoint endpoint) : name_(std::move(name)), endpoint_(std::move(endpoint)) {}
    const std::string& name() const { return name_; }
    const XpcEndpoint& endpoint() const { return endpoint_; }
    // A new, resumed connection to the service; throws XpcError.
    std::shared_ptr<XpcConnection> connection() const { return XpcConnection::connect(endpoint_); }

private:
    std::string name_;
    XpcEndpoint endpoint_;
};

} // namespace vornhale::fp
