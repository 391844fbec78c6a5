// Release traits for the OpenSSL objects that only the tests hold (the project's list is in
// platform/ossl_owned.h), so that a test owns them with zm::owned<T> like everything else.
#pragma once
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include "zm/core/ossl.h"
#include "zm/core/owner.h"

template <>
struct qv::ossl::release<X509_ALGOR> {
  static void free(X509_ALGOR* p) noexcept { X509_ALGOR_free(p); }
};
// A SEQUENCE OF ANY as d2i_ASN1_SEQUENCE_ANY makes it: the stack and every element.
template <>
struct qv::ossl::release<ASN1_SEQUENCE_ANY> {
  static void free(ASN1_SEQUENCE_ANY* p) noexcept { sk_ASN1_TYPE_pop_free(p, ASN1_TYPE_free); }
};
template <>
struct qv::ossl::release<X509_CRL> {
  static void free(X509_CRL* p) noexcept { X509_CRL_free(p); }
};
template <>
struct qv::ossl::release<CMS_ContentInfo> {
  static void free(CMS_ContentInfo* p) noexcept { CMS_ContentInfo_free(p); }
};
