// Release traits for the OpenSSL objects that only the tests hold (the library's own are in
// zm/core/ossl.h), so that a test owns them with zm::owned<T> like everything else.
#pragma once
#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include "zm/core/ossl.h"
#include "zm/core/owner.h"

template <>
struct zm::release<X509> {
  static void free(X509* p) noexcept { X509_free(p); }
};
// Also ASN1_OCTET_STRING, ASN1_INTEGER and the other string types: one C type underneath.
template <>
struct zm::release<ASN1_STRING> {
  static void free(ASN1_STRING* p) noexcept { ASN1_STRING_free(p); }
};
template <>
struct zm::release<ASN1_OBJECT> {
  static void free(ASN1_OBJECT* p) noexcept { ASN1_OBJECT_free(p); }
};
template <>
struct zm::release<ASN1_TYPE> {
  static void free(ASN1_TYPE* p) noexcept { ASN1_TYPE_free(p); }
};
template <>
struct zm::release<X509_ALGOR> {
  static void free(X509_ALGOR* p) noexcept { X509_ALGOR_free(p); }
};
// A SEQUENCE OF ANY as d2i_ASN1_SEQUENCE_ANY makes it: the stack and every element.
template <>
struct zm::release<ASN1_SEQUENCE_ANY> {
  static void free(ASN1_SEQUENCE_ANY* p) noexcept { sk_ASN1_TYPE_pop_free(p, ASN1_TYPE_free); }
};
template <>
struct zm::release<X509_CRL> {
  static void free(X509_CRL* p) noexcept { X509_CRL_free(p); }
};
template <>
struct zm::release<CMS_ContentInfo> {
  static void free(CMS_ContentInfo* p) noexcept { CMS_ContentInfo_free(p); }
};
