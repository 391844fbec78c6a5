// The response record: opening, the command identifier and closing with result and reason.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "json_test_util.h"
#include "services/response.h"

namespace {

using qv::test::document_ptr;
using qv::test::document_with_text;

using qv::test::writer_ptr;

// A record and the writer it holds last: the record is freed alone, so its writer is freed here.
struct response_ptr {
  qv::owned<qv_response> record;
  ~response_ptr() { const writer_ptr last(record != nullptr ? record->writer : nullptr); }
  qv_response* operator->() const noexcept { return record.get(); }
  qv_response* get() const noexcept { return record.get(); }
};

response_ptr new_response() {
  qv_response* resp = nullptr;
  EXPECT_EQ(qv_response_new(&resp), 0u);
  EXPECT_EQ(resp->request, nullptr);
  EXPECT_EQ(resp->writer, nullptr);
  return response_ptr{qv::owned<qv_response>(resp)};
}

document_ptr request(const std::string& text) {
  document_ptr doc = document_with_text(text);
  EXPECT_EQ(doc->parse(doc.get()), 0u) << text;
  return doc;
}

TEST(Response, FinishWritesResultAndReason) {
  struct finish_case {
    qv_status code;
    const char* text;
  } cases[] = {
      {0, "{\"result\":0,\"reason\":0}"},
      {22, "{\"result\":1,\"reason\":22}"},
      {(5u << 8) | 71, "{\"result\":1,\"reason\":1351}"},
      {qv_status{1} << 32, "{\"result\":1,\"reason\":4294967296}"},
      {~qv_status{0}, "{\"result\":1,\"reason\":18446744073709551615}"},
  };
  for (const finish_case& c : cases) {
    response_ptr resp = new_response();
    ASSERT_EQ(resp->begin(resp.get(), nullptr), 0u);
    ASSERT_EQ(resp->finish(resp.get(), c.code), 0u);
    EXPECT_STREQ(resp->writer->text, c.text);
    EXPECT_EQ(resp->writer->status, qv::k_kind_writer_finished);
  }
}

TEST(Response, PayloadGoesBeforeResult) {
  response_ptr resp = new_response();
  ASSERT_EQ(resp->begin(resp.get(), nullptr), 0u);
  resp->writer->begin_member_object(resp->writer, "payload");
  resp->writer->put_string(resp->writer, "a", "b");
  resp->writer->end_object(resp->writer);
  ASSERT_EQ(resp->finish(resp.get(), 0), 0u);
  EXPECT_STREQ(resp->writer->text, "{\"payload\":{\"a\":\"b\"},\"result\":0,\"reason\":0}");
}

TEST(Response, CommandIdComesFromTheRequestPath) {
  response_ptr resp = new_response();
  EXPECT_EQ(resp->command_id(resp.get()), nullptr);  // no request attached

  document_ptr doc = request("{\"payload\":{\"payload\":{\"commandID\":\"a35bc7b0\",\"payload\":{}}}}");
  ASSERT_EQ(resp->begin(resp.get(), doc.get()), 0u);
  EXPECT_EQ(resp->request, doc.get());
  EXPECT_STREQ(resp->command_id(resp.get())->value.text, "a35bc7b0");

  document_ptr missing = request("{\"payload\":{\"payload\":{}}}");
  ASSERT_EQ(resp->begin(resp.get(), missing.get()), 0u);
  EXPECT_EQ(resp->command_id(resp.get()), nullptr);

  // The walk stops at a first "payload" that is a string, whose text becomes the identifier.
  document_ptr scalar = request("{\"payload\":\"x\"}");
  ASSERT_EQ(resp->begin(resp.get(), scalar.get()), 0u);
  EXPECT_STREQ(resp->command_id(resp.get())->value.text, "x");

  // An array on the way is never indexed by a key: nothing is found.
  for (const char* text : {"[{\"payload\":{\"commandID\":\"id\"}}]", "{\"payload\":[{\"commandID\":\"id\"}]}",
                           "{\"payload\":{\"payload\":[\"id\"]}}"}) {
    document_ptr shaped = request(text);
    ASSERT_EQ(resp->begin(resp.get(), shaped.get()), 0u);
    EXPECT_EQ(resp->command_id(resp.get()), nullptr) << text;
  }
}

TEST(Response, BeginReplacesTheWriter) {
  response_ptr resp = new_response();
  ASSERT_EQ(resp->begin(resp.get(), nullptr), 0u);
  qv_json_writer* first = resp->writer;
  first->put_raw(first, "x", "1");
  ASSERT_EQ(resp->begin(resp.get(), nullptr), 0u);  // the first writer is freed
  EXPECT_NE(resp->writer, nullptr);
  EXPECT_STREQ(resp->writer->text, "{");
}

TEST(Response, FinishReportsTheWritersOwnFailure) {
  response_ptr resp = new_response();
  EXPECT_EQ(resp->finish(resp.get(), 0), qv::k_kind_state);  // never begun

  // A writer that could not grow: the response is not complete, so finish must not succeed.
  ASSERT_EQ(resp->begin(resp.get(), nullptr), 0u);
  resp->writer->length = 0x7fffffffu;
  EXPECT_EQ(resp->finish(resp.get(), 0), qv::k_kind_memory_short);
  EXPECT_EQ(resp->writer->text, nullptr);

  // The closing itself fails: its outcome is the result of finish.
  ASSERT_EQ(resp->begin(resp.get(), nullptr), 0u);
  resp->writer->finish = [](qv_json_writer*) noexcept -> qv_status { return qv::k_kind_memory_short; };
  EXPECT_EQ(resp->finish(resp.get(), 0), qv::k_kind_memory_short);

  // A writer already finished cannot take the members either.
  ASSERT_EQ(resp->begin(resp.get(), nullptr), 0u);
  ASSERT_EQ(resp->finish(resp.get(), 0), 0u);
  EXPECT_EQ(resp->finish(resp.get(), 0), qv::k_kind_writer_finished);
}

TEST(Response, FreeAcceptsNull) { qv_response_free(nullptr); }

}  // namespace
