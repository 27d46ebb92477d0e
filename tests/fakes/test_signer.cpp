/*
 * Makes a fresh Ed25519 key in memory and writes its public half and its signatures as small text
 * files wrapped in Base64. The constructor fills the key, the public key bytes and a random key
 * id, and the const methods then only read them. Signing calls raw_signature twice, the second
 * time over the first signature joined with the trusted comment.
 */
#include "fakes/test_signer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace kestro::fakes {

struct TestSigner::Key {
  EVP_PKEY* pkey = nullptr;
  // EVP_PKEY_free accepts null, so a constructor that throws before a key exists still unwinds
  // cleanly.
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

std::string blake2b512(std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_blake2b512(), nullptr);
  out.resize(len);
  return out;
}

}  // namespace

TestSigner::TestSigner() : key_(std::make_unique<Key>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_->pkey) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("cannot make an Ed25519 key");
  }
  EVP_PKEY_CTX_free(ctx);
  public_key_.resize(32);
  std::size_t length = public_key_.size();
  EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(public_key_.data()), &length);
  key_id_.resize(8);
  RAND_bytes(reinterpret_cast<unsigned char*>(key_id_.data()), 8);
}

TestSigner::~TestSigner() = default;

std::string TestSigner::public_key_setting() const {
  // The second line decodes to 2 + 8 + 32 = 42 bytes.
  const std::string file = "untrusted comment: test public key\n" + base64_encode("Ed" + key_id_ + public_key_) + "\n";
  return base64_encode(file);
}

std::string TestSigner::raw_signature(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t length = sig.size();
  // Ed25519 hashes internally, so the digest type stays null and the message goes through in one
  // call.
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("cannot sign");
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string TestSigner::sign(std::string_view data, const SignOptions& options) const {
  // The digest is a temporary that lives until the end of this statement, long enough for the view
  // passed on.
  const std::string signature = raw_signature(options.prehashed ? std::string_view(blake2b512(data)) : data);
  const std::string global = raw_signature(signature + options.trusted_comment);
  // The written_* options change only the text below, after both signatures are made, so a
  // replaced field no longer matches what was signed.
  const std::string algorithm = options.written_algorithm.value_or(options.prehashed ? "ED" : "Ed");
  const std::string file = "untrusted comment: signature from a test key\n" +
                           base64_encode(algorithm + options.written_key_id.value_or(key_id_) + signature) + "\n" +
                           "trusted comment: " + options.written_trusted_comment.value_or(options.trusted_comment) +
                           "\n" + base64_encode(global) + "\n";
  return base64_encode(file);
}

}  // namespace kestro::fakes
