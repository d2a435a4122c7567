// The updater's texts from the release feed: versions (a comparison that
// answers is antisymmetric), public keys, signature files and the version a
// signed comment names (one that is read is a version).
#include "fuzz_input.hpp"
#include "shell/plugins/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace heathstall;
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t half = size / 2;
  const std::string_view a = text.substr(0, half);
  const std::string_view b = text.substr(half);
  auto ab = shell::compare_versions(a, b);
  auto ba = shell::compare_versions(b, a);
  fuzz::require(ab.has_value() == ba.has_value());
  if (ab) fuzz::require((*ab < 0) == (*ba > 0) && (*ab == 0) == (*ba == 0));
  (void)shell::parse_update_public_key(text);

  const auto version_of = [](std::string_view comment) {
    auto version = shell::signed_release_version(comment, "heathstall-desktop", "x86_64");
    if (version) fuzz::require(shell::compare_versions(*version, *version) == 0);
  };
  version_of(text);
  if (auto signature = shell::parse_update_signature(text)) {
    fuzz::require(signature->form == shell::SignatureForm::Plain ||
                  signature->form == shell::SignatureForm::Prehashed);
    version_of(signature->trusted_comment);
    // Any key: a signature that verifies would be a forgery.
    shell::UpdatePublicKey key;
    key.key_id = signature->key_id;
    fuzz::require(!shell::verify_signed_comment(key, *signature));
  }
  return 0;
}
