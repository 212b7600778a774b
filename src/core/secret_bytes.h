#pragma once
// Owned bytes of a secret (a key, a token, a decrypted credential). Move-only, so a secret has one owner and
// is never copied by accident; the bytes are overwritten with zeros (sodium_memzero, which the compiler may
// not drop) when the object dies, when it is assigned over and when clear() is called.
// A SecretBytes is never logged, put in JSON files or shown; view() hands the bytes to the code that uses them.
// Not thread-safe: one owner at a time, like any value.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include <sodium.h>

namespace zelvo::core {

class SecretBytes {
public:
    SecretBytes() = default;

    // `size` zero bytes, to be filled through data().
    explicit SecretBytes(std::size_t size)
        : m_bytes(size ? std::make_unique<std::uint8_t[]>(size) : nullptr)
        , m_size(size)
    {
    }

    static SecretBytes copy_of(std::string_view bytes)
    {
        SecretBytes secret(bytes.size());
        if (!bytes.empty())
            std::memcpy(secret.m_bytes.get(), bytes.data(), bytes.size());
        return secret;
    }

    SecretBytes(SecretBytes&& other) noexcept
        : m_bytes(std::move(other.m_bytes))
        , m_size(std::exchange(other.m_size, 0))
    {
    }

    SecretBytes& operator=(SecretBytes&& other) noexcept
    {
        if (this != &other) {
            clear();
            m_bytes = std::move(other.m_bytes);
            m_size = std::exchange(other.m_size, 0);
        }
        return *this;
    }

    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    ~SecretBytes() { clear(); }

    // Zeroes and releases the bytes; afterwards the object is empty.
    void clear() noexcept
    {
        if (m_bytes)
            sodium_memzero(m_bytes.get(), m_size);
        m_bytes.reset();
        m_size = 0;
    }

    std::uint8_t* data() { return m_bytes.get(); }
    const std::uint8_t* data() const { return m_bytes.get(); }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    // The bytes as text, valid while this object holds them.
    std::string_view view() const
    {
        return m_size ? std::string_view(reinterpret_cast<const char*>(m_bytes.get()), m_size) : std::string_view();
    }

    // Equal length and equal bytes, compared in time that does not depend on where they differ.
    bool equals(std::string_view other) const
    {
        return other.size() == m_size && (m_size == 0 || sodium_memcmp(m_bytes.get(), other.data(), m_size) == 0);
    }

private:
    std::unique_ptr<std::uint8_t[]> m_bytes;
    std::size_t m_size { 0 };
};

} // namespace zelvo::core
