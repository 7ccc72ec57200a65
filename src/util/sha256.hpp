#pragma once
// SHA-256 in the one form the program stores, compares and answers:
// 64 lowercase hexadecimal digits.
#include <memory>
#include <string>
#include <string_view>

std::string sha256_hex(std::string_view bytes);

// Incremental form, for data that arrives in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest of everything fed so far; the hasher is spent afterwards.
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> m_state;
};
