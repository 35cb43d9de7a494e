#include "session/files/file_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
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

  // Completed before the acceptance: dropped, and the entry no longer offers an answer; a
  // late acceptance still tells the viewer, but changes no entry that ended.
  handler.handle(offer("early", "d.txt", 8, sha, 2));
  handler.handle(complete("early"));
  EXPECT_EQ(pending()[3].status, "failed");
  EXPECT_EQ(pending()[3].error, "File sent before it was accepted");
  respond("early", true);
  EXPECT_EQ(channel_->sent().back(), R"({"type":"file_accept","transferId":"early"})");
  respond("mid", true);
  handler.handle(chunk("early", 0, "abcd"));
  handler.handle(chunk("early", 1, "efgh"));
  handler.handle(complete("early"));
  EXPECT_EQ(pending()[2].status, "cancelled");
  EXPECT_EQ(pending()[3].status, "failed");

  EXPECT_EQ(files_saved(), 0U);
  // Only the error, the acceptances and the rejection went out.
  EXPECT_EQ(channel_->sent().size(), 6U);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(pending()[i].error, std::nullopt);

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
  respond("nosave", false);  // a decision after the end changes nothing
  EXPECT_EQ(pending()[4].status, "failed");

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

  // Declined in the middle of the transfer: the work file goes with the record, and the
  // entry says so.
  handler.handle(offer("late", "f.txt", 8, "00", 2));
  respond("late", true);
  handler.handle(chunk("late", 0, "abcd"));
  EXPECT_TRUE(receiving());
  respond("late", false);
  EXPECT_EQ(pending()[1].status, "rejected");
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

// Chunks ahead of a missing one are all a sender can make the session hold: their number
// (empty ones too) and bytes are bounded for all transfers together; in order, they go to
// disk and hold nothing.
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

  // Two transfers share the bound: the one whose chunk passes it ends.
  for (const char* id : {"x1", "x2"}) {
    handler.handle(offer(id, "x.bin", 100, "00", 50));
    respond(id, true);
  }
  handler.handle(chunk("x1", 2, "aaaa"));
  handler.handle(chunk("x1", 3, "bbbb"));
  handler.handle(chunk("x2", 2, "cc"));
  EXPECT_EQ(pending().back().status, "transferring");
  handler.handle(chunk("x2", 3, ""));
  EXPECT_EQ(channel_->sent().back(), error_for("x2"));
  EXPECT_EQ(pending()[pending().size() - 2].status, "transferring");
  handler.handle(cancel("x1"));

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

// A chunk sent again takes its slot's place at any length: the file is the slots in index
// order. Where a bound of the session stops a sender, its error says which.
TEST_F(FileTransferTest, ChunksSentAgainTakeTheirSlotsPlace) {
  FileChannelHandler handler(args());
  const std::string slots =
      "abcd"
      "ij"
      "ijkl"
      "mnop"
      "qrs";  // chunk 1 again, as 2 bytes
  handler.handle(offer("r", "r.txt", 19, sha256_hex(bytes_of(slots)), 5));
  respond("r", true);
  for (const auto& [index, data] : std::vector<std::pair<int, std::string>>{
           {0, "abcd"}, {1, "efgh"}, {2, "ijkl"}, {3, "mnop"}, {4, "qrs"}}) {
    handler.handle(chunk("r", index, data));
  }
  EXPECT_EQ(pending()[0].received_bytes, 19U);
  handler.handle(chunk("r", 1, "ij"));
  EXPECT_EQ(pending()[0].received_bytes, 17U);
  handler.handle(complete("r"));
  EXPECT_EQ(pending()[0].status, "completed");
  EXPECT_EQ(testing::read_file(folder() / "r.txt"), slots);
  EXPECT_EQ(channel_->sent().size(), 1U);  // the acceptance alone

  struct Case {
    std::string id;
    FileTransferLimits limits;
    std::vector<std::pair<int, std::string>> chunks;  // the last one passes the bound
    std::string error;
  };
  FileTransferLimits moved;
  moved.file.max_moved_bytes = 10;
  FileTransferLimits runs;
  runs.file.max_length_runs = 3;
  const Case cases[] = {
      // 4 bytes after chunk 1 move, then 4 more, then 4 more would pass 10.
      {"moved",
       moved,
       {{0, "ab"}, {1, "cd"}, {2, "efgh"}, {1, "c"}, {1, "cd"}, {1, "c"}},
       std::string(chunks_sent_again)},
      // Lengths 2, 3, 2: three runs; one more length is a fourth.
      {"runs", runs, {{0, "ab"}, {1, "cde"}, {2, "fg"}, {3, "h"}}, std::string(chunk_lengths)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    FileChannelHandler bounded(args(true, c.limits));
    bounded.handle(offer(c.id, c.id + ".txt", 9, "00", 9));
    respond(c.id, true);
    for (std::size_t i = 0; i + 1 < c.chunks.size(); ++i) {
      bounded.handle(chunk(c.id, c.chunks[i].first, c.chunks[i].second));
      EXPECT_EQ(pending().back().status, "transferring") << i;
    }
    bounded.handle(chunk(c.id, c.chunks.back().first, c.chunks.back().second));
    EXPECT_EQ(channel_->sent().back(), R"({"type":"file_error","transferId":")" + c.id +
                                           R"(","error":")" + c.error + R"("})");
    EXPECT_EQ(pending().back().status, "failed");
    EXPECT_EQ(pending().back().error, c.error);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"r.txt"});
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

// A sender that outruns the handler: what waits for it is bounded for the session. The
// handler is held (it waits for the pending list's lock) while the chunks arrive; those past
// the bound are dropped and the transfer ends with the reason, in order behind what waited.
TEST_F(FileTransferTest, ChunksPastTheWaitingBoundEndTheTransfer) {
  BlockingPool pool;
  rtc::EventPoster poster(io_.get_executor());
  auto channel = std::make_shared<rtc::FakeDataChannel>("kav-file", poster);
  channel->emit_open();
  auto a = args();
  a.file_channel = peer::make_session_channel(channel);
  a.blocking = &pool;
  const std::string data(1000, 'q');
  const std::string first = chunk("fast", 0, data);
  a.limits.max_waiting_bytes = first.size() * 7 / 2;  // three chunks wait, the fourth not
  install_file_channel(*channel, a);
  auto delivered = [&] {
    std::promise<void> done;
    boost::asio::post(poster.strand(), [&] { done.set_value(); });
    done.get_future().wait();
  };
  auto settled = [&](std::string_view id, std::string_view status) {
    for (int i = 0; i < 400; ++i) {
      auto list = pending();
      auto it = std::ranges::find(list, id, &PendingFileTransfer::transfer_id);
      if (it != list.end() && it->status == status) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };

  channel->emit_message({offer("fast", "fast.bin", 8000, "00", 8), false});
  ASSERT_TRUE(settled("fast", "pending_approval"));
  respond("fast", true);
  {
    std::unique_lock hold(session_->pending_files->mutex);
    for (std::uint64_t i = 0; i < 8; ++i) channel->emit_message({chunk("fast", i, data), false});
    delivered();
  }
  ASSERT_TRUE(settled("fast", "failed"));
  EXPECT_EQ(pending()[0].error, "File chunks arrived faster than they could be saved");
  EXPECT_EQ(pending()[0].received_bytes, 3000U);  // the three that waited
  // The acceptance went out on the session's channel; this one carries the handler's sends.
  for (int i = 0; i < 200 && channel->sent().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(channel->sent().size(), 1U);
  EXPECT_EQ(
      channel->sent().back(),
      R"({"type":"file_error","transferId":"fast","error":"File chunks arrived faster than they could be saved"})");
  EXPECT_FALSE(receiving());

  // The bound is on what waits: a sender within it goes on in the same session.
  const std::string content = "paced content";
  channel->emit_message(
      {offer("paced", "paced.bin", content.size(), sha256_hex(bytes_of(content)), 2), false});
  ASSERT_TRUE(settled("paced", "pending_approval"));
  respond("paced", true);
  channel->emit_message({chunk("paced", 0, content.substr(0, 7)), false});
  channel->emit_message({chunk("paced", 1, content.substr(7)), false});
  channel->emit_message({complete("paced"), false});
  ASSERT_TRUE(settled("paced", "completed"));
  EXPECT_EQ(testing::read_file(folder() / "paced.bin"), content);
  channel->set_on_message(nullptr);
}

// Names are cut to what the file system takes at the offer, not after the whole file has
// arrived; a name that poses as a work file's is cleaned, so a transfer in flight keeps its own.
TEST_F(FileTransferTest, OfferedNamesFitTheFileSystemAndNeverAWorkFile) {
  FileChannelHandler handler(args());
  const std::string first = "first content";
  handler.handle(offer("a", "a.bin", first.size(), sha256_hex(bytes_of(first)), 2));
  respond("a", true);
  handler.handle(chunk("a", 0, first.substr(0, 5)));
  const auto names = entries();
  ASSERT_EQ(names.size(), 1U);
  const std::string work_file = names[0];
  ASSERT_TRUE(work_file.starts_with(".kav-receiving-"));

  const std::string second = "second content";
  handler.handle(offer("b", work_file, second.size(), sha256_hex(bytes_of(second)), 1));
  EXPECT_EQ(pending()[1].file_name, "_" + work_file);
  respond("b", true);
  handler.handle(chunk("b", 0, second));
  handler.handle(complete("b"));
  EXPECT_EQ(pending()[1].status, "completed");
  EXPECT_EQ(testing::read_file(folder() / ("_" + work_file)), second);

  handler.handle(chunk("a", 1, first.substr(5)));
  handler.handle(complete("a"));
  EXPECT_EQ(pending()[0].status, "completed");
  EXPECT_EQ(testing::read_file(folder() / "a.bin"), first);

  const std::string long_name = std::string(296, 'n') + ".txt";
  handler.handle(offer("long", long_name, 1, sha256_hex(bytes_of("x")), 1));
  const std::string cut = std::string(251, 'n') + ".txt";
  EXPECT_EQ(pending()[2].file_name, cut);
  respond("long", true);
  handler.handle(chunk("long", 0, "x"));
  handler.handle(complete("long"));
  EXPECT_EQ(pending()[2].status, "completed");
  EXPECT_EQ(testing::read_file(folder() / cut), "x");
}

TEST_F(FileTransferTest, AStartRemovesTheWorkFilesAnEarlierRunLeft) {
  testing::LogCapture log("kav_voda_agent::webrtc_peer");
  remove_leftover_receiving_files();  // no folder yet: nothing, and no line
  EXPECT_TRUE(log.lines().empty());
  std::filesystem::create_directories(folder());
  testing::write_file(folder() / ".kav-receiving-0123456789abcdef", "left by a crash");
  testing::write_file(folder() / ".kav-receiving-notmine", "a file of the user's");
  testing::write_file(folder() / "saved.txt", "a download");
  testing::write_file(home_.path() / "victim", "keep me");
  std::filesystem::create_symlink(home_.path() / "victim",
                                  folder() / ".kav-receiving-fedcba9876543210");
  remove_leftover_receiving_files();
  EXPECT_EQ(entries(), (std::vector<std::string>{".kav-receiving-fedcba9876543210",
                                                 ".kav-receiving-notmine", "saved.txt"}));
  EXPECT_EQ(testing::read_file(home_.path() / "victim"), "keep me");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "info Removed 1 unfinished received file(s) that an earlier run left in " +
                folder().string()});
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
