#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include "VornhaleSSH/SSHMessage.hpp"

namespace vornhale::ssh {

// One protocol step's answer: one message, or two that leave back to back in this order.
// Held inline; a position outside the messages stops the process.
class SSHMultiMessage {
public:
    explicit SSHMultiMessage(SSHMessage first, std::optional<SSHMessage> second = std::nullopt)
        : first_(std::move(first)), second_(std::move(second)), count_(second_ ? 2 : 1) {}

    std::size_t size() const { return count_; }
    const SSHMessage& operator[](std::size_t position) const;

    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = SSHMessage;
        using difference_type = std::ptrdiff_t;
        using pointer = const SSHMessage*;
        using reference = const SSHMessage&;
        Iterator() = default;
        Iterator(const SSHMultiMessage* owner, std::uint8_t position) : owner_(owner), position_(position) {}
        reference operator*() const { return (*owner_)[position_]; }
        pointer operator->() const { return &(*owner_)[position_]; }
        Iterator& operator++();
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iterator&) const = default;

    private:
        const SSHMultiMessage* owner_ = nullptr;
        std::uint8_t position_ = 0;
    };

    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, count_}; }

    bool operator==(const SSHMultiMessage& other) const {
        return count_ == other.count_ && first_ == other.first_ && second_ == other.second_;
    }

private:
    SSHMessage first_;
    std::optional<SSHMessage> second_;
    std::uint8_t count_;
};

// A message to be written as one payload.
struct SSHEncryptablePayload {
    SSHMessage message;
};

// Exactly the bytes and count of writeSSHMessage for the payload's message.
std::size_t writeEncryptablePayload(ByteBuffer& buffer, const SSHEncryptablePayload& payload);

} // namespace vornhale::ssh
