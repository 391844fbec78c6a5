// Template decoding of a certificate beside OpenSSL's d2i_X509 on the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/zm/der_cert_template.h"
#include "zm/der/der_parser.h"

namespace {

std::vector<std::uint8_t> fixture(const char* name) {
  std::ifstream in(std::string(QV_TEST_DATA_DIR) + "/der/" + name, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

const char* name_for(std::int64_t i) { return i == 0 ? "rsa_v3.der" : "ec_v3.der"; }

// The fixture that the benchmark's argument names; empty, with the run marked failed, when it is
// missing.
std::vector<std::uint8_t> fixture_for(benchmark::State& state) {
  auto der = fixture(name_for(state.range(0)));
  if (der.empty()) state.SkipWithError("fixture missing");
  return der;
}

void decode_template(benchmark::State& state) {
  const auto der = fixture_for(state);
  if (der.empty()) return;
  for (auto _ : state) {
    zm_parser* p = nullptr;
    ZM_new_parser(der.data(), static_cast<std::uint32_t>(der.size()), 128, 2048, &p);
    const zm::owned<zm_parser> parser(p);
    benchmark::DoNotOptimize(
        p->decode(p, der_templates::k_certificate, der_templates::k_certificate_count));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(der.size()));
}

// The template decode plus the work a certificate object does next: the extensions, the serial,
// the validity times and the key bits.
void decode_template_and_values(benchmark::State& state) {
  const auto der = fixture_for(state);
  if (der.empty()) return;
  namespace t = der_templates;
  for (auto _ : state) {
    zm_parser* p = nullptr;
    ZM_new_parser(der.data(), static_cast<std::uint32_t>(der.size()), 128, 2048, &p);
    const zm::owned<zm_parser> parser(p);
    p->decode(p, t::k_certificate, t::k_certificate_count);
    zm_der_node* first =
        p->navigate(p->navigate(p->root, t::k_path_extensions), t::k_path_first_extension);
    if (first != nullptr) p->match_siblings(p, first, t::k_extension, 4);
    p->get_integer_raw(p->navigate(p->root, t::k_path_serial));
    zm_der_node* validity = p->navigate(p->root, t::k_path_validity);
    p->get_time(p, validity->first_child);
    p->get_time(p, validity->first_child->next);
    p->get_bit_string(p, p->navigate(p->navigate(p->root, t::k_path_spki), 0x4181));
    benchmark::DoNotOptimize(validity->first_child->value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(der.size()));
}

void decode_d2i_x509(benchmark::State& state) {
  const auto der = fixture_for(state);
  if (der.empty()) return;
  for (auto _ : state) {
    const unsigned char* in = der.data();
    const zm::owned<X509> x(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    benchmark::DoNotOptimize(x.get());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(der.size()));
}

}  // namespace

// Argument 0: the RSA 2048 certificate; 1: the EC P-256 certificate.
BENCHMARK(decode_template)->Arg(0)->Arg(1);
BENCHMARK(decode_template_and_values)->Arg(0)->Arg(1);
BENCHMARK(decode_d2i_x509)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
