/*
 * Feeds bytes through an OpenSSL digest context and spells the result in hexadecimal; the one-shot
 * function runs the same construct, update and finish sequence on a local hasher.
 */
#include "util/sha256.hpp"

#include <openssl/evp.h>

#include <cassert>

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : m_state(std::make_unique<State>()) {
    m_state->context = EVP_MD_CTX_new();
    [[maybe_unused]] int ok = m_state->context && EVP_DigestInit_ex(m_state->context, EVP_sha256(), nullptr);
    assert(ok);
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_state->context); }

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(m_state->context, data, size); }

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_state->context, digest, &length);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        // High half first: the byte 0x3F becomes "3" then "f", so the 32 bytes of a digest give 64
        // digits.
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0xF];
    }
    return text;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish_hex();
}
