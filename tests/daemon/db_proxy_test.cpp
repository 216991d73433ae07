/*
 * Drives DbProxy against an in-process daemon with a fake engine, or against scripted servers that
 * misbehave, and checks which replies become results, which become named errors, and when a call
 * finds the daemon again through the data directory and is sent a second time. Each fixture test
 * points the daemon executable at a missing program, so any path that would spawn a daemon fails
 * instead of starting a process. The engine's call records show whether a request reached the
 * engine at all, and the scripted servers' request counts show how often it was sent.
 */
#include "daemon/db_proxy.h"

#include <gtest/gtest.h>

#include "daemon/daemon_paths.h"
#include "daemon/daemon_spawn.h"
#include "daemon/daemon_test_support.h"
#include "daemon/rpc_errors.h"

namespace velk {
namespace {

using namespace testing_support;

// A url on which nothing listens.
std::string dead_url() {
  // Binding port 0 lets the system pick a free loopback port, and the listener closes at the end
  // of the inner block, so the returned url names a port with no listener and a connection to it
  // is refused.
  int port = 0;
  { Fd gone = listen_loopback(&port); }
  return "http://127.0.0.1:" + std::to_string(port);
}

class DbProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing here may start a daemon: a spawn attempt fails loudly instead.
    set_daemon_executable(dir / "no-such-program");
    engine = std::make_shared<FakeEngine>();
  }
  // Clears the override so that later tests see the default executable again.
  void TearDown() override { set_daemon_executable(""); }

  TempDir dir;
  std::shared_ptr<FakeEngine> engine;
};

TEST_F(DbProxyTest, ForwardsCallsToTheDaemonAndReturnsResults) {
  InProcessDaemon daemon(dir / "data", engine);
  // Trailing slashes are dropped from the url, as the next check shows.
  DbProxy proxy(daemon.url() + "///", daemon.token());
  EXPECT_EQ(proxy.url(), daemon.url());
  // Arguments keep their order and types, keyword arguments keep the order given (b before a)
  // rather than being sorted, and the non-ASCII text comes back as a JSON escape.
  Value r = proxy.call("echo", List{1, 2.5, "\xc3\xa9", Value()}, Object{{"b", true}, {"a", List{}}});
  EXPECT_EQ(to_json(r), R"({"args": [1, 2.5, "\u00e9", null], "kwargs": {"b": true, "a": []}})");
  // A handler that returns an empty Value reaches the caller as null.
  engine->set("nothing", [](const List&, const Object&) { return Value(); });
  EXPECT_TRUE(proxy.call("nothing").is_null());
}

TEST_F(DbProxyTest, PrivateNamesAreRefusedWithoutSending) {
  InProcessDaemon daemon(dir / "data", engine);
  DbProxy proxy(daemon.url(), daemon.token());
  try {
    // The leading underscore alone makes the proxy throw AttributeError carrying the name, and the
    // empty call log shows nothing reached the engine.
    proxy.call("_post");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "AttributeError");
    EXPECT_EQ(e.message(), "_post");
  }
  EXPECT_TRUE(engine->calls.empty());
}

TEST_F(DbProxyTest, EngineErrorsArriveWithTheirClassName) {
  InProcessDaemon daemon(dir / "data", engine);
  DbProxy proxy(daemon.url(), daemon.token());
  try {
    // The fake engine's raise op throws with the given type, and the proxy rebuilds an error with
    // that exact name and message.
    proxy.call("raise", {}, Object{{"type", "IdempotencyConflictError"}, {"message", "key reused"}});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "IdempotencyConflictError");
    EXPECT_EQ(e.message(), "key reused");
  }
  try {
    // An op the engine does not implement arrives as NotImplementedError.
    proxy.call("open_session");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "NotImplementedError");
  }
}

TEST(RebuildException, KindByEngineNameThenStandardNameElseRuntimeError) {
  struct Case {
    const char* reply;
    const char* name;
    const char* message;
  };
  // The rows pin how rebuild_exception picks a name. A missing error text becomes "daemon rpc
  // failed" and a null one becomes "None". An empty, unknown or non-error type such as print falls
  // back to RuntimeError, and IOError becomes OSError. Known engine and standard names pass
  // through, and UnicodeDecodeError yields the TypeError shown.
  const Case cases[] = {
      {R"({"ok": false, "error": "x"})", "RuntimeError", "x"},
      {R"({"ok": false})", "RuntimeError", "daemon rpc failed"},
      {R"({"ok": false, "error": ""})", "RuntimeError", ""},
      {R"({"ok": false, "error": null, "error_type": "ValueError"})", "ValueError", "None"},
      {R"({"ok": false, "error": "m", "error_type": ""})", "RuntimeError", "m"},
      {R"({"ok": false, "error": "m", "error_type": "RateLimitedError"})", "RateLimitedError", "m"},
      {R"({"ok": false, "error": "m", "error_type": "StoreLockedError"})", "StoreLockedError", "m"},
      {R"({"ok": false, "error": "m", "error_type": "KeyError"})", "KeyError", "m"},
      {R"({"ok": false, "error": "m", "error_type": "NotImplementedError"})", "NotImplementedError", "m"},
      {R"({"ok": false, "error": "m", "error_type": "IOError"})", "OSError", "m"},
      {R"({"ok": false, "error": "m", "error_type": "print"})", "RuntimeError", "m"},
      {R"({"ok": false, "error": "m", "error_type": "SomethingElseError"})", "RuntimeError", "m"},
      {R"({"ok": false, "error": "m", "error_type": "UnicodeDecodeError"})", "TypeError",
       "function takes exactly 5 arguments (1 given)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Error e = rebuild_exception(parse_json(c.reply).as_object());
    EXPECT_EQ(e.name(), c.name);
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST_F(DbProxyTest, HttpStatusErrorsPassWithoutRendezvousOrResend) {
  InProcessDaemon daemon(dir / "data", engine);
  // Both proxies know the data directory, so a rendezvous would be possible. Even so, a 403 for a
  // wrong token and a 400 for an unknown op are thrown as HttpStatusError as they stand, with no
  // second attempt and nothing run.
  DbProxy wrong_token(daemon.url(), "not-the-token", dir / "data");
  DbProxy proxy(daemon.url(), daemon.token(), dir / "data");
  struct Case {
    DbProxy* proxy;
    const char* op;
    int status;
  };
  for (const Case& c : {Case{&wrong_token, "echo", 403}, Case{&proxy, "no_such_op", 400}}) {
    SCOPED_TRACE(c.op);
    try {
      c.proxy->call(c.op);
      FAIL() << "no error";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status);
    }
  }
  EXPECT_TRUE(engine->calls.empty());
}

TEST_F(DbProxyTest, RefusedConnectionFindsTheDaemonAgainAndSendsOnce) {
  InProcessDaemon daemon(dir / "data", engine);
  // The stale url and token fail to connect. Because the data directory is known, the proxy reads
  // the running daemon's pair from it and sends the call there once.
  DbProxy proxy(dead_url() + "/", "stale-token", dir / "data");
  EXPECT_EQ(to_json(proxy.call("echo", List{7})), R"({"args": [7], "kwargs": {}})");
  EXPECT_EQ(engine->count("echo"), 1u);
  // The new pair is kept for later calls.
  EXPECT_EQ(proxy.url(), daemon.url());
  EXPECT_EQ(proxy.token(), daemon.token());
}

TEST_F(DbProxyTest, RefusedConnectionWithoutDataDirIsATransportError) {
  // With no data directory there is no way to find another daemon, so the refused connect surfaces
  // as a transport error saying the request never left.
  DbProxy proxy(dead_url(), "t");
  try {
    proxy.call("echo");
    FAIL() << "no error";
  } catch (const RpcTransportError& e) {
    EXPECT_FALSE(e.request_sent());
  }
}

TEST_F(DbProxyTest, ALostReplyIsSentAgainUnderItsIdOnlyWhenBothDaemonsKeepReplies) {
  // The request may already have run on the peer that dropped it: only a
  // daemon that kept its reply under the id may see it again.
  struct Case {
    std::string first_version, next_version;
    bool resent;
  };
  const Case cases[] = {
      {"0.1.0", pkg_version(), false},
      {pkg_version(), pkg_version(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_version + " then " + c.next_version);
    auto fresh = std::make_shared<FakeEngine>();
    DaemonOptions options;
    options.version = c.next_version;
    InProcessDaemon daemon(dir / "data", fresh, options);
    // Filled on the server's thread; the dropped connection orders it before
    // the call's end only in the kernel, which a race detector cannot see.
    std::mutex dropped_mutex;
    std::vector<std::string> dropped_ids;
    ScriptedServer dropper([&](const HttpRequest& req, const std::string&) {
      const std::string* id = req.header(kRequestIdHeader);
      std::lock_guard lk(dropped_mutex);
      // Each /rpc request's id is recorded, and the connection is dropped without an answer.
      dropped_ids.push_back(id ? *id : "");
      return ScriptedServer::Reply{200, "", true};
    });
    // The fourth argument is the version the proxy takes its first peer to run.
    DbProxy proxy(dropper.url(), "t", dir / "data", c.first_version);
    if (c.resent) {
      EXPECT_EQ(to_json(proxy.call("echo", List{1})), R"({"args": [1], "kwargs": {}})");
      std::lock_guard lk(dropped_mutex);
      ASSERT_EQ(dropped_ids.size(), 1u);
      EXPECT_EQ(fresh->run_ids, std::vector<std::string>{dropped_ids[0]});
      EXPECT_EQ(dropped_ids[0].size(), 32u);
    } else {
      try {
        proxy.call("echo");
        FAIL() << "no error";
      } catch (const RpcTransportError& e) {
        EXPECT_TRUE(e.request_sent());
      }
      EXPECT_TRUE(fresh->calls.empty());
    }
    // In both cases the dropping peer saw the request exactly once; any resend went to the daemon.
    EXPECT_EQ(dropper.requests("/rpc"), 1u);
  }
}

TEST_F(DbProxyTest, AnRpcTurnedAwayByAnExitingDaemonIsSentOnceMore) {
  // The exiting peer answers no health check, so it counts as gone at once.
  ScriptedServer exiting([](const HttpRequest& req, const std::string&) {
    // Every other target, health checks included, is dropped unanswered.
    if (req.target != "/rpc") return ScriptedServer::Reply{0, "", true};
    return ScriptedServer::Reply{503, R"({"ok": false, "error": "daemon is shutting down"})"};
  });
  // Without a data directory, the 503 is thrown as it is after a single send.
  DbProxy alone(exiting.url(), "t");
  try {
    alone.call("echo");
    FAIL() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 503);
  }
  EXPECT_EQ(exiting.requests("/rpc"), 1u);

  InProcessDaemon daemon(dir / "data", engine);
  DbProxy proxy(exiting.url(), "t", dir / "data");
  // With a data directory, the 503 marks the request as not run, so the proxy finds the daemon and
  // sends once more. The /rpc count of 2 includes the earlier call from alone.
  EXPECT_EQ(to_json(proxy.call("echo", List{1})), R"({"args": [1], "kwargs": {}})");
  EXPECT_EQ(exiting.requests("/rpc"), 2u);
  EXPECT_EQ(engine->count("echo"), 1u);
  EXPECT_EQ(proxy.url(), daemon.url());
}

TEST_F(DbProxyTest, MalformedRepliesAreDecodingErrors) {
  struct Case {
    std::string body, error;
  };
  // A body that is not JSON, and a JSON body holding an invalid UTF-8 byte, each raise a decoding
  // error of that name, and neither is sent a second time.
  for (const Case& c : {Case{"not json", "JSONDecodeError"},
                        Case{"{\"ok\": true, \"result\": \"\xff\"}", "UnicodeDecodeError"}}) {
    SCOPED_TRACE(c.error);
    ScriptedServer garbled([&](const HttpRequest&, const std::string&) {
      return ScriptedServer::Reply{200, c.body};
    });
    DbProxy proxy(garbled.url(), "t", dir / "data");
    try {
      proxy.call("echo");
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.name(), c.error);
    }
    EXPECT_EQ(garbled.requests("/rpc"), 1u);
  }
}

}  // namespace
}  // namespace velk
