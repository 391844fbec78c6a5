// The SignedData reader beside OpenSSL on the same bytes, an attached SHA-256 message openssl
// signed (tests/data/cms/attached_sha256.der, 10000 octets of content). Both sides do the work of
// checking a message whose signer's certificate it carries, without a store or a chain check:
//   ours:    ZM_cms_parse_signed_data, get_signer_id, find_signer_cert (the signer's certificate
//            is parsed from the message, as CMS_verify does), verify_signer with its key, and
//            verify_embedded_content;
//   OpenSSL: d2i_CMS_ContentInfo and CMS_verify with CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY.
// Goal: at most 0.8 of OpenSSL's time. The ratio is printed after the runs; a second pair leaves
// out the certificate (ours verifies with a key parsed beforehand) to show what the search costs.
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zm/cms/sd_parser.h"
#include "zm/x509/certificate.h"
#include "bench_ratio.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes read_file(const std::string& name) {
  std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writable: verify_signer turns one octet of it into the SET tag and back.
bytes& message() {
  static bytes b = read_file("cms/attached_sha256.der");
  return b;
}

std::uint32_t size_of(const bytes& b) { return static_cast<std::uint32_t>(b.size()); }

void BM_zm_parse_and_verify(benchmark::State& state) {
  bytes& der = message();
  for (auto _ : state) {
    zm_cms_sd_parser* raw = nullptr;
    if (ZM_cms_parse_signed_data(der.data(), size_of(der), &raw) != 0) {
      state.SkipWithError("parse");
      break;
    }
    const zm::owned<zm_cms_sd_parser> sd(raw);
    zm_cms_signer_id* id = nullptr;
    zm_certificate* found = nullptr;
    if (sd->get_signer_id(sd.get(), 0, &id) != 0 ||
        sd->find_signer_cert(sd.get(), id, &found) != 0) {
      state.SkipWithError("signer");
      break;
    }
    const zm::owned<zm_certificate> certificate(found);
    if (sd->verify_signer(sd.get(), 0, certificate->spki) != 0 ||
        sd->verify_embedded_content(sd.get()) != 0) {
      state.SkipWithError("verify");
      break;
    }
  }
}
BENCHMARK(BM_zm_parse_and_verify);

void BM_openssl_d2i_and_CMS_verify(benchmark::State& state) {
  const bytes& der = message();
  for (auto _ : state) {
    const unsigned char* p = der.data();
    const zm::owned<CMS_ContentInfo> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (cms == nullptr || CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr,
                                     CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
      state.SkipWithError("CMS_verify");
      break;
    }
  }
  ERR_clear_error();
}
BENCHMARK(BM_openssl_d2i_and_CMS_verify);

// The same without the certificate search: the signer's key comes from a certificate parsed once.
void BM_zm_parse_and_verify_known_key(benchmark::State& state) {
  bytes& der = message();
  const bytes leaf = read_file("certs/leaf_sha256.der");
  zm_certificate* raw_certificate = nullptr;
  if (ZM_parse_certificate(leaf.data(), size_of(leaf), &raw_certificate) != 0) {
    state.SkipWithError("certificate");
    return;
  }
  const zm::owned<zm_certificate> certificate(raw_certificate);
  for (auto _ : state) {
    zm_cms_sd_parser* raw = nullptr;
    if (ZM_cms_parse_signed_data(der.data(), size_of(der), &raw) != 0) {
      state.SkipWithError("parse");
      break;
    }
    const zm::owned<zm_cms_sd_parser> sd(raw);
    if (sd->verify_signer(sd.get(), 0, certificate->spki) != 0 ||
        sd->verify_embedded_content(sd.get()) != 0) {
      state.SkipWithError("verify");
      break;
    }
  }
}
BENCHMARK(BM_zm_parse_and_verify_known_key);

void BM_zm_parse(benchmark::State& state) {
  bytes& der = message();
  for (auto _ : state) {
    zm_cms_sd_parser* raw = nullptr;
    if (ZM_cms_parse_signed_data(der.data(), size_of(der), &raw) != 0) {
      state.SkipWithError("parse");
      break;
    }
    const zm::owned<zm_cms_sd_parser> sd(raw);
  }
}
BENCHMARK(BM_zm_parse);

void BM_openssl_d2i_CMS_ContentInfo(benchmark::State& state) {
  const bytes& der = message();
  for (auto _ : state) {
    const unsigned char* p = der.data();
    const zm::owned<CMS_ContentInfo> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (cms == nullptr) {
      state.SkipWithError("d2i");
      break;
    }
  }
}
BENCHMARK(BM_openssl_d2i_CMS_ContentInfo);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qv_bench::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("parse + signer + verify (ours / d2i_CMS_ContentInfo + CMS_verify)",
                       "BM_zm_parse_and_verify", "BM_openssl_d2i_and_CMS_verify", 0.8);
  reporter.print_ratio("the same with the key at hand", "BM_zm_parse_and_verify_known_key",
                       "BM_openssl_d2i_and_CMS_verify");
  reporter.print_ratio("parse alone (ZM_cms_parse_signed_data / d2i_CMS_ContentInfo)",
                       "BM_zm_parse", "BM_openssl_d2i_CMS_ContentInfo");
  benchmark::Shutdown();
  return 0;
}
