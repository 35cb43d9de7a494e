#include "session/files/file_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>

#include "core/text/base64.h"
#include "rtc/fake_peer_connection.h"
#include "session/files/received_files.h"
#include "support/async_testing.h"
#include "support/env_testing.h"
#include "support/log_capture.h"
#include "support/temp_dir_testing.h"

namespace kav::session {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string offer(std::string_view id, std::string_view name, std::uint64_t size,
                  std::string_view sha, std::uint64_t total) {
  return fmt::format(
      R"({{"type":"file_offer","transferId":"{}","direction":"viewer_to_host","fileName":"{}",)"
      R"("fileSizeBytes":{},"mimeType":"application/octet-stream","sha256":"{}",)"
      R"("chunkSize":4,"totalChunks":{}}})",
      id, name, size, sha, total);
}
std::string chunk(std::string_view id, std::uint64_t index, std::string_view data) {
  return fmt::format(
      R"({{"type":"file_chunk","transferId":"{}","chunkIndex":{},"dataBase64":"{}"}})", id, index,
      base64::encode(data));
}
std::string complete(std::string_view id, std::string_view sha = "ignored") {
  return fmt::format(R"({{"type":"file_complete","transferId":"{}","sha256":"{}"}})", id, sha);
}
std::string cancel(std::string_view id) {
  return fmt::format(R"({{"type":"file_cancel","transferId":"{}","reason":null}})", id);
}

// One session's kav-file state, a fake channel that records what we send (no keys are
// installed in this process, so texts travel unsealed) and a received-files folder of its own.
class FileTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("USERPROFILE");
    env_.set("HOME", home_.path().string());
    channel_->emit_open();
    session_->file_channel->value = peer::make_session_channel(channel_);
    AgentRuntime_with(session_);
  }
  void TearDown() override { io_.join(); }

  void AgentRuntime_with(std::shared_ptr<HostSession> live) {
    app::AgentRuntime state;
    state.live_session = std::move(live);
    runtime_ = std::make_shared<app::SharedAgentRuntime>(std::move(state));
  }

  FileChannelArgs args(bool approved = true, FileTransferLimits limits = {}) {
    FileChannelArgs a;
    a.file_channel = *session_->file_channel->value;
    a.incoming_transfers = session_->incoming_transfers;
    a.pending_files = session_->pending_files;
    a.file_transfer_approved = approved;
    a.limits = limits;
    return a;
  }

  void respond(const std::string& id, bool accept) {
    testing::run_and_wait(io_.get_executor(),
                          [&]() { return respond_to_file_transfer(*runtime_, id, accept); });
  }

  std::vector<PendingFileTransfer> pending() {
    std::lock_guard lock(session_->pending_files->mutex);
    return session_->pending_files->list;
  }
  std::filesystem::path folder() const { return home_.path() / "Downloads" / "KavConnect"; }
  // Saved files and temporaries alike.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder())) return names;
    for (const auto& e : std::filesystem::directory_iterator(folder())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::size_t files_saved() const { return entries().size(); }
  bool receiving() const {
    const auto names = entries();
    return std::ranges::any_of(
        names, [](const std::string& n) { return n.starts_with(".kav-receiving-"); });
  }

  boost::asio::thread_pool io_{2};
  env::ScopedEnv env_;
  testing::TempDir home_;
  std::shared_ptr<rtc::FakeDataChannel> channel_ =
      std::make_shared<rtc::FakeDataChannel>("kav-file", rtc::EventPoster(io_.get_executor()));
  std::shared_ptr<HostSession> session_ = std::make_shared<HostSession>("s-1");
  std::shared_ptr<app::SharedAgentRuntime> runtime_;
};

TEST_F(FileTransferTest, AcceptedFileIsCollectedVerifiedAndSaved) {
  const std::string content = "hello file transfer";  // chunks of 4 bytes, 5 of them
  const std::string sha = sha256_hex(bytes_of(content));
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  FileChannelHandler handler(args());

  // The offered size is one more than the real one: the entry shows the offered size at the end.
  handler.handle(offer("t1", "C:\\\\tmp\\\\..\\\\report?.txt", content.size() + 1, upper, 5));
  EXPECT_EQ(pending(), (std::vector<PendingFileTransfer>{
                           {"t1", "report_.txt", content.size() + 1, 0, "pending_approval"}}));
  EXPECT_TRUE(channel_->sent().empty());  // nothing until the user decides

  handler.handle(chunk("t1", 0, "hell"));  // before the acceptance: dropped
  EXPECT_EQ(pending()[0].received_bytes, 0U);

  respond("t1", true);
  EXPECT_EQ(channel_->sent(),
            std::vector<std::string>{R"({"type":"file_accept","transferId":"t1"})"});
  EXPECT_EQ(pending()[0].status, "transferring");

  // Out of order, one chunk sent twice (counted once, the later data kept).
  handler.handle(chunk("t1", 4, "fer"));
  handler.handle(chunk("t1", 1, "XXXX"));
  handler.handle(chunk("t1", 1, "o fi"));
  handler.handle(chunk("t1", 0, "hell"));
  handler.handle(chunk("t1", 3, "rans"));
  EXPECT_EQ(pending()[0].received_bytes, 15U);
  handler.handle(chunk("t1", 2, "le t"));
  EXPECT_EQ(pending()[0].received_bytes, content.size());

  handler.handle(complete("t1", "0000"));  // the offer's digest decides
  EXPECT_EQ(testing::read_file(folder() / "report_.txt"), content);
  EXPECT_EQ(pending(), (std::vector<PendingFileTransfer>{{"t1", "report_.txt", content.size() + 1,
                                                          content.size() + 1, "completed"}}));
  EXPECT_EQ(channel_->sent().size(), 1U);  // success sends nothing

  // A cancel after completion changes the status only; the file stays.
  handler.handle(cancel("t1"));
  EXPECT_EQ(pending()[0].status, "cancelled");
  EXPECT_EQ(files_saved(), 1U);
}

TEST_F(FileTransferTest, FailedChecksDeclinesAndCancelsLeaveNoFile) {
  testing::LogCapture log("kav_voda_agent::webrtc_peer");
  FileChannelHandler handler(args());
  const std::string sha = sha256_hex(bytes_of("abcdefgh"));

  // A missing chunk: assembled without it, which fails the check.
  handler.handle(offer("bad", "a.txt", 8, sha, 2));
  respond("bad", true);
  handler.handle(chunk("bad", 0, "abcd"));
  handler.handle(complete("bad"));
  EXPECT_EQ(channel_->sent().back(),
            R"({"type":"file_error","transferId":"bad","error":"SHA-256 integrity check failed"})");
  EXPECT_EQ(log.lines().back(), "warning SHA-256 mismatch for file a.txt");
  EXPECT_EQ(pending()[0].status, "failed");
  EXPECT_EQ(pending()[0].error, "SHA-256 integrity check failed");

  // Declined: the record goes, later chunks and the completion are dropped.
  handler.handle(offer("no", "b.txt", 8, sha, 2));
  respond("no", false);
  EXPECT_EQ(channel_->sent().back(),
            R"({"type":"file_reject","transferId":"no","reason":"Customer declined file"})");
  handler.handle(chunk("no", 0, "abcd"));
  handler.handle(chunk("no", 1, "efgh"));
  handler.handle(complete("no"));
  EXPECT_EQ(pending()[1].status, "rejected");
  EXPECT_EQ(pending()[1].received_bytes, 0U);

  // Cancelled in the middle.
  handler.handle(offer("mid", "c.txt", 8, sha, 2));
  respond("mid", true);
  handler.handle(chunk("mid", 0, "abcd"));
  EXPECT_TRUE(receiving());  // written as it arrives, beside where it will be saved
  handler.handle(cancel("mid"));
  EXPECT_FALSE(receiving());
  handler.handle(chunk("mid", 1, "efgh"));
  handler.handle(complete("mid"));
  EXPECT_EQ(pending()[2].status, "cancelled");

  // Completed before the acceptance: dropped, the entry keeps its status.
  handler.handle(offer("early", "d.txt", 8, sha, 2));
  handler.handle(complete("early"));
  respond("early", true);
  handler.handle(chunk("early", 0, "abcd"));
  handler.handle(chunk("early", 1, "efgh"));
  handler.handle(complete("early"));

  EXPECT_EQ(files_saved(), 0U);
  // Only the error, the acceptances and the rejection went out.
  EXPECT_EQ(channel_->sent().size(), 5U);
  for (std::size_t i = 1; i < pending().size(); ++i) EXPECT_EQ(pending()[i].error, std::nullopt);

  // A verified file that cannot be saved (the folder's place is taken by a file): failed with
  // the reason, and nothing goes to the viewer.
  std::filesystem::remove_all(home_.path() / "Downloads");
  testing::write_file(home_.path() / "Downloads", "not a folder");
  handler.handle(offer("nosave", "e.txt", 8, sha, 1));
  respond("nosave", true);
  handler.handle(chunk("nosave", 0, "abcdefgh"));
  handler.handle(complete("nosave"));
  EXPECT_EQ(pending()[4].status, "failed");
  EXPECT_TRUE(pending()[4].error.value_or("").starts_with("cannot create ")) << *pending()[4].error;
  EXPECT_TRUE(log.lines().back().starts_with("error Failed saving received file: cannot create "));
  EXPECT_EQ(channel_->sent().back(), R"({"type":"file_accept","transferId":"nosave"})");

  // A cancel after the failure reads cancelled, without the old error.
  handler.handle(cancel("bad"));
  EXPECT_EQ(pending()[0].status, "cancelled");
  EXPECT_EQ(pending()[0].error, std::nullopt);
}

TEST_F(FileTransferTest, RefusedOffers) {
  {
    FileChannelHandler disabled(args(false));
    disabled.handle(offer("x", "a.txt", 1, "00", 1));
    EXPECT_EQ(
        channel_->sent().back(),
        R"({"type":"file_reject","transferId":"x","reason":"File transfer disabled for this session"})");
    EXPECT_TRUE(pending().empty());
  }
  FileTransferLimits limits;
  limits.file.max_file_size_bytes = 10;
  FileChannelHandler handler(args(true, limits));
  handler.handle(offer("big", "a.txt", 11, "00", 1));
  EXPECT_EQ(
      channel_->sent().back(),
      R"({"type":"file_reject","transferId":"big","reason":"File too large for this session"})");
  handler.handle(offer("slots", "a.txt", 4, "00", 9223372036854775808ULL));
  EXPECT_EQ(
      channel_->sent().back(),
      R"({"type":"file_reject","transferId":"slots","reason":"File too large for this session"})");
  EXPECT_TRUE(pending().empty());

  // Within the limit as offered, past it as sent: dropped with an error, nothing saved.
  handler.handle(offer("grows", "g.txt", 8, "00", 3));
  respond("grows", true);
  handler.handle(chunk("grows", 1, "abcdef"));
  handler.handle(chunk("grows", 1, "abcdefgh"));  // a replaced chunk counts once: 8
  EXPECT_EQ(pending()[0].received_bytes, 8U);
  handler.handle(chunk("grows", 0, "ijk"));
  EXPECT_EQ(
      channel_->sent().back(),
      R"({"type":"file_error","transferId":"grows","error":"File too large for this session"})");
  EXPECT_EQ(pending()[0].received_bytes, 8U);
  EXPECT_EQ(pending()[0].status, "failed");
  EXPECT_EQ(pending()[0].error, "File too large for this session");
  handler.handle(complete("grows"));
  EXPECT_EQ(files_saved(), 0U);
  EXPECT_TRUE(session_->incoming_transfers->map.empty());
}

TEST_F(FileTransferTest, BadInputChangesNothing) {
  FileChannelHandler handler(args());
  handler.handle(offer("t", "a.txt", 4, sha256_hex(bytes_of("abcd")), 0));  // 0: one slot
  respond("t", true);
  const auto sent_before = channel_->sent().size();
  const std::string bad[] = {
      "not json",
      R"({"type":"file_chunk","transferId":"t","chunkIndex":0,"dataBase64":"YWJjZA=="} x)",
      R"({"type":"file_chunk","transferId":"t","transferId":"t","chunkIndex":0,"dataBase64":"YWJjZA=="})",
      R"({"type":"file_chunk","transferId":"t","chunkIndex":-1,"dataBase64":"YWJjZA=="})",
      R"({"type":"file_chunk","transferId":"t","chunkIndex":0.5,"dataBase64":"YWJjZA=="})",
      R"({"type":"file_chunk","transferId":"t","chunkIndex":1,"dataBase64":"YWJjZA=="})",
      R"({"type":"file_chunk","transferId":"t","chunkIndex":0,"dataBase64":"YWJjZA"})",
      R"({"type":"file_chunk","transferId":"t","chunkIndex":0,"dataBase64":"YWJjZB=="})",
      R"({"type":"file_chunk","transferId":"t","chunkIndex":0})",
      R"({"type":"file_chunk","transferId":"other","chunkIndex":0,"dataBase64":"YWJjZA=="})",
      R"({"type":"file_chunks","transferId":"t","chunkIndex":0,"dataBase64":"YWJjZA=="})",
      R"({"type":"file_accept","transferId":"t"})",
      R"({"type":"file_error","transferId":"t","error":"x"})",
      R"(["file_cancel","t"])",  // an array must hold every field
      std::string(16 << 20, 'x'),
  };
  for (const std::string& text : bad) handler.handle(text);
  EXPECT_EQ(channel_->sent().size(), sent_before);
  EXPECT_EQ(pending()[0].received_bytes, 0U);
  EXPECT_EQ(pending()[0].status, "transferring");

  // The one slot of totalChunks 0 takes chunk 0; the array form is a message too.
  handler.handle(R"(["file_chunk","t",0,"YWJjZA=="])");
  EXPECT_EQ(pending()[0].received_bytes, 4U);
  handler.handle(complete("t"));
  EXPECT_EQ(pending()[0].status, "completed");
}

// The technician offers report.pdf, then payload.exe under the same id: the user's answer
// is about report.pdf, and whatever the id then carries must match report.pdf's digest.
TEST_F(FileTransferTest, RepeatedTransferIdIsRefusedAndChangesNothing) {
  const std::string report = "quarterly report";
  const std::string payload = "MZ payload";
  FileChannelHandler handler(args());
  for (const bool accept : {true, false}) {
    const std::string id = accept ? "accepted" : "declined";
    SCOPED_TRACE(id);
    const std::string in_use = R"({"type":"file_reject","transferId":")" + id +
                               R"(","reason":"Transfer id already used in this session"})";
    auto entry = [&] {
      auto list = pending();
      EXPECT_EQ(std::ranges::count(list, id, &PendingFileTransfer::transfer_id), 1);
      return *std::ranges::find(list, id, &PendingFileTransfer::transfer_id);
    };
    handler.handle(offer(id, "report.pdf", report.size(), sha256_hex(bytes_of(report)), 1));
    handler.handle(offer(id, "payload.exe", payload.size(), sha256_hex(bytes_of(payload)), 1));
    EXPECT_EQ(channel_->sent().back(), in_use);
    EXPECT_EQ(entry(),
              (PendingFileTransfer{id, "report.pdf", report.size(), 0, "pending_approval"}));

    respond(id, accept);
    handler.handle(offer(id, "payload.exe", payload.size(), sha256_hex(bytes_of(payload)), 1));
    EXPECT_EQ(channel_->sent().back(), in_use);
    handler.handle(chunk(id, 0, payload));
    handler.handle(complete(id));
    EXPECT_EQ(entries(), std::vector<std::string>{});
    EXPECT_EQ(entry().file_name, "report.pdf");
    EXPECT_EQ(entry().status, accept ? "failed" : "rejected");
    if (accept) {
      EXPECT_EQ(channel_->sent().back(), R"({"type":"file_error","transferId":")" + id +
                                             R"(","error":"SHA-256 integrity check failed"})");
    }
    // Finished, the id stays taken.
    handler.handle(offer(id, "report.pdf", report.size(), sha256_hex(bytes_of(report)), 1));
    EXPECT_EQ(channel_->sent().back(), in_use);
    entry();
  }
}

TEST_F(FileTransferTest, DecisionsWithoutRecords) {
  FileChannelHandler handler(args());
  handler.handle(offer("t", "one.txt", 1, "00", 1));
  respond("t", false);
  EXPECT_EQ(pending()[0].status, "rejected");

  // Declined in the middle of the transfer: the temporary goes with the record.
  handler.handle(offer("late", "f.txt", 8, "00", 2));
  respond("late", true);
  handler.handle(chunk("late", 0, "abcd"));
  EXPECT_TRUE(receiving());
  respond("late", false);
  EXPECT_EQ(entries(), std::vector<std::string>{});
  handler.handle(chunk("late", 1, "efgh"));
  EXPECT_EQ(entries(), std::vector<std::string>{});

  // No record, no entry: the answer still goes out; without a live session nothing does.
  respond("unknown", true);
  EXPECT_EQ(channel_->sent().back(), R"({"type":"file_accept","transferId":"unknown"})");
  const auto sent = channel_->sent().size();
  AgentRuntime_with(nullptr);
  respond("t", true);
  EXPECT_EQ(channel_->sent().size(), sent);
}

TEST_F(FileTransferTest, HostileOffersAreRefusedWithAReason) {
  FileTransferLimits limits;
  limits.max_unanswered_offers = 2;
  limits.max_file_name_bytes = 8;
  limits.max_transfer_id_bytes = 4;
  FileChannelHandler handler(args(true, limits));
  auto reason = [&] { return channel_->sent().back(); };

  handler.handle(offer("a", "12345678", 1, "00", 1));  // names of 8 bytes pass
  handler.handle(offer("b", "b.txt", 1, "00", 1));
  handler.handle(offer("c", "c.txt", 1, "00", 1));
  EXPECT_EQ(
      reason(),
      R"({"type":"file_reject","transferId":"c","reason":"Too many file offers waiting for the customer's answer"})");
  respond("a", true);  // answered: room for one more
  handler.handle(offer("d", "d.txt", 1, "00", 1));
  handler.handle(offer("e", "e.txt", 1, "00", 1));
  EXPECT_EQ(
      reason(),
      R"({"type":"file_reject","transferId":"e","reason":"Too many file offers waiting for the customer's answer"})");
  respond("b", false);

  handler.handle(offer("f", "dir/123456789", 1, "00", 1));  // the offered text counts
  EXPECT_EQ(reason(), R"({"type":"file_reject","transferId":"f","reason":"File name too long"})");
  handler.handle(offer("ggggg", "g.txt", 1, "00", 1));
  EXPECT_EQ(reason(),
            R"({"type":"file_reject","transferId":"ggggg","reason":"Transfer id too long"})");
  std::vector<std::string> recorded;
  for (const auto& entry : pending()) recorded.push_back(entry.transfer_id);
  EXPECT_EQ(recorded, (std::vector<std::string>{"a", "b", "d"}));
}

// Chunks ahead of a missing one are all a sender can make a transfer hold: their number
// (empty ones too) and bytes are bounded; in order, they go to disk and hold nothing.
TEST_F(FileTransferTest, HostileChunksAreBounded) {
  FileTransferLimits limits;
  limits.file.max_held_chunks = 3;
  limits.file.max_held_bytes = 10;
  FileChannelHandler handler(args(true, limits));
  const std::string out_of_order =
      R"({"type":"file_error","transferId":"%","error":"File chunks arrived too far out of order"})";
  auto error_for = [&](std::string_view id) {
    std::string e = out_of_order;
    return e.replace(e.find('%'), 1, id);
  };
  struct Case {
    std::string id;
    std::vector<std::pair<std::uint64_t, std::string>> held;  // the last one is refused
  };
  const Case cases[] = {
      {"empties", {{2, ""}, {3, ""}, {4, ""}, {5, ""}}},
      {"resent", {{2, "aaaa"}, {2, "bbbb"}, {3, ""}, {4, ""}, {5, ""}}},  // a resend replaces
      {"bytes", {{5, "0123456789"}, {6, "x"}}},
      {"one", {{7, "0123456789X"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    handler.handle(offer(c.id, "h.bin", 100, "00", 50));
    respond(c.id, true);
    handler.handle(chunk(c.id, 0, "first"));  // written: holds nothing; 1 is missing
    for (const auto& [index, data] : c.held) {
      EXPECT_NE(channel_->sent().back(), error_for(c.id));
      handler.handle(chunk(c.id, index, data));
    }
    EXPECT_EQ(channel_->sent().back(), error_for(c.id));
    EXPECT_EQ(pending().back().status, "failed");
    EXPECT_EQ(pending().back().error, "File chunks arrived too far out of order");
    EXPECT_EQ(entries(), std::vector<std::string>{});  // the temporary went with it
  }
  EXPECT_TRUE(session_->incoming_transfers->map.empty());

  // In order, empty chunks use up the offered count; chunks beyond it are dropped.
  handler.handle(offer("budget", "e.bin", 0, sha256_hex(bytes_of("ab")), 3));
  respond("budget", true);
  for (std::uint64_t i = 0; i < 2; ++i) handler.handle(chunk("budget", i, ""));
  handler.handle(chunk("budget", 2, "ab"));
  handler.handle(chunk("budget", 3, "cd"));
  EXPECT_EQ(pending().back().received_bytes, 2U);
  handler.handle(complete("budget"));
  EXPECT_EQ(pending().back().status, "completed");
  EXPECT_EQ(testing::read_file(folder() / "e.bin"), "ab");
}

// A chunk sent again replaces what was written from its place on; the digest is taken
// again over what stays. Where its place is unknown (after a chunk of another length) it
// is dropped, and a sender that keeps sending again is stopped.
TEST_F(FileTransferTest, ChunksSentAgainReplaceWrittenOnes) {
  FileTransferLimits limits;
  limits.file.max_rewinds = 2;
  FileChannelHandler handler(args(true, limits));
  const std::string content = "abcdefghij";
  handler.handle(offer("r", "r.txt", content.size(), sha256_hex(bytes_of(content)), 3));
  respond("r", true);
  handler.handle(chunk("r", 0, "abcd"));
  handler.handle(chunk("r", 1, "XXXX"));
  handler.handle(chunk("r", 2, "ij"));
  EXPECT_EQ(pending()[0].received_bytes, 10U);
  handler.handle(chunk("r", 1, "efgh"));  // the same length: over the old one, counted once
  EXPECT_EQ(pending()[0].received_bytes, 10U);
  handler.handle(complete("r"));
  EXPECT_EQ(pending()[0].status, "completed");
  EXPECT_EQ(testing::read_file(folder() / "r.txt"), content);

  const std::string odd = "abcdefgh";
  handler.handle(offer("o", "o.txt", odd.size(), sha256_hex(bytes_of(odd)), 3));
  respond("o", true);
  handler.handle(chunk("o", 0, "ab"));
  handler.handle(chunk("o", 1, "XXXX"));  // another length: chunk 2's place is unknown
  handler.handle(chunk("o", 2, "gh"));
  handler.handle(chunk("o", 2, "zz"));  // dropped
  EXPECT_EQ(pending()[1].received_bytes, 8U);
  handler.handle(chunk("o", 1, "cdef"));  // starts after chunk 0: known; back to byte 2
  EXPECT_EQ(pending()[1].received_bytes, 6U);
  handler.handle(chunk("o", 2, "gh"));
  handler.handle(chunk("o", 0, "ab"));  // the second and last time allowed
  EXPECT_EQ(pending()[1].received_bytes, 8U);
  handler.handle(chunk("o", 0, "ab"));
  EXPECT_EQ(channel_->sent().back(),
            R"({"type":"file_error","transferId":"o","error":"File chunks sent again too often"})");
  EXPECT_EQ(pending()[1].status, "failed");
  EXPECT_EQ(entries(), std::vector<std::string>{"r.txt"});

  // Each resend reads the file back for its digest: the bytes read back are bounded too.
  limits.file.max_rewinds = 16;
  limits.file.max_reread_bytes = 12;
  FileChannelHandler reread(args(true, limits));
  const std::string twice = "abcdabcd";
  reread.handle(offer("b", "b.txt", twice.size(), sha256_hex(bytes_of(twice)), 2));
  respond("b", true);
  reread.handle(chunk("b", 0, "abcd"));
  reread.handle(chunk("b", 1, "abcd"));
  reread.handle(chunk("b", 0, "abcd"));  // 8 bytes read back
  EXPECT_EQ(pending()[2].status, "transferring");
  reread.handle(chunk("b", 0, "abcd"));  // 8 more would pass 12
  EXPECT_EQ(channel_->sent().back(),
            R"({"type":"file_error","transferId":"b","error":"File chunks sent again too often"})");
  EXPECT_EQ(pending()[2].status, "failed");
}

TEST_F(FileTransferTest, OffersPerSessionAreBoundedEvenWhenEachIsCancelled) {
  FileTransferLimits limits;
  limits.max_offers_per_session = 3;
  FileChannelHandler handler(args(true, limits));
  for (const char* id : {"a", "b", "c", "d"}) {
    handler.handle(offer(id, "x.txt", 1, "00", 1));
    handler.handle(cancel(id));
  }
  EXPECT_EQ(
      channel_->sent().back(),
      R"({"type":"file_reject","transferId":"d","reason":"Too many file offers in this session"})");
  EXPECT_EQ(pending().size(), 3U);
}

TEST_F(FileTransferTest, ChannelMessagesRunInOrderOffTheChannelThread) {
  BlockingPool pool;
  auto a = args();
  a.blocking = &pool;
  install_file_channel(*channel_, a);
  const std::string content(3000, 'z');
  channel_->emit_message(
      {offer("t", "in/order.bin", content.size(), sha256_hex(bytes_of(content)), 3), false});
  // The acceptance a user gives, straight into the record the handler reads.
  for (int i = 0; i < 200 && pending().empty(); ++i) std::this_thread::sleep_for(5ms);
  respond("t", true);
  for (std::uint64_t i = 0; i < 3; ++i) {
    channel_->emit_message({chunk("t", i, content.substr(i * 1000, 1000)), false});
  }
  channel_->emit_message({complete("t"), false});
  for (int i = 0; i < 400 && pending()[0].status != "completed"; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pending()[0].status, "completed");
  EXPECT_EQ(testing::read_file(folder() / "order.bin"), content);
  channel_->set_on_message(nullptr);
}

TEST(FileMessages, WrittenInFieldOrder) {
  EXPECT_EQ(write_file_message(FileReject{"t", std::nullopt}),
            R"({"type":"file_reject","transferId":"t","reason":null})");
  EXPECT_EQ(write_file_message(FileOffer{"t", "d", "n", 1, "m", "s", 2, 3}),
            R"({"type":"file_offer","transferId":"t","direction":"d","fileName":"n",)"
            R"("fileSizeBytes":1,"mimeType":"m","sha256":"s","chunkSize":2,"totalChunks":3})");
  auto read =
      read_file_message(R"( {"reason":"r","extra":[1],"transferId":"t","type":"file_cancel"} )");
  ASSERT_TRUE(read.has_value()) << read.error().long_form();
  const auto* cancel = std::get_if<FileCancel>(&*read);
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->reason, "r");
  auto absent = read_file_message(R"({"type":"file_cancel","transferId":"t"})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(std::get<FileCancel>(*absent).reason, std::nullopt);
}

}  // namespace
}  // namespace kav::session
