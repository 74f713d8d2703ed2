/*
 * Checks how a CreateFactory turns a command line into an endpoint: the text up to and including
 * the first double slash picks a registered function, and that function then gets the whole line.
 * The functions registered here mostly build fakes that keep the line they were given, so a test
 * can read back from the result what reached the constructor. Wrapping functions call the same
 * factory again for the rest of their line, which needs the factory to run them without holding
 * its lock. The last test works on the process-wide registry and adds a name to it; the others use
 * a factory of their own.
 */
#include "endpoint/comm_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/comm_listeners.h"
#include "testing/testing.h"

namespace rtcmscope::endpoint {
namespace {

// An endpoint that only remembers the command line it was made from and its inner endpoint.
class FakeComm final : public I_Comm {
 public:
  // The inner endpoint stays null for fakes that wrap nothing; the wrapping tests fill it so that
  // a chain can be walked from the outside in.
  explicit FakeComm(std::string cmd, std::shared_ptr<I_Comm> inner_comm = nullptr)
      : cmdline(std::move(cmd)), inner(std::move(inner_comm)) {}
  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners_.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners_.RemoveListener(listener); }
  // Both buffer forms, so the fake fits the contract whichever of them it declares.
  int Send(const std::uint8_t*, int len) { return len; }
  int Send(std::span<const std::uint8_t>, int len) { return len; }
  void Start() override {}
  void Stop() noexcept override {}
  std::string cmdline;
  std::shared_ptr<I_Comm> inner;

 private:
  // Nothing in this fake raises events, so listeners are held here but not called.
  CommListeners listeners_;
};

// The view is copied into a string of the fake's own, because it may point into an argument that
// ends before the fake does.
std::shared_ptr<I_Comm> MakeFake(std::string_view cmdline, std::shared_ptr<I_Comm> inner = nullptr) {
  return std::make_shared<FakeComm>(std::string(cmdline), std::move(inner));
}

// The first dereference takes the pointer out of the result, the second takes the endpoint out of
// the pointer, so the result must be ok and not null. An endpoint of another type throws
// std::bad_cast. The reference is good only as long as something still owns the endpoint.
const FakeComm& AsFake(const CommResult& r) { return dynamic_cast<const FakeComm&>(**r); }

// The common shape around a constructor that accepts everything.
t_createfun FakeFactory() {
  return MakeCreateCommLineFunc([](std::string_view cmd) -> CommResult { return MakeFake(cmd); });
}

// Runs `fn` on a thread of its own; a deadlock ends the test program within 5 s instead of
// hanging it (the stuck thread still refers to the test's locals, so the test cannot go on).
bool FinishesInTime(std::function<void()> fn) {
  // The promise is shared with the thread because this function may return as soon as the value is
  // set, while set_value is still finishing on the other side.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  // The wait ends as soon as the value is set, so a creation that works costs no delay.
  if (finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
  std::fputs("creation did not finish within 5 s: the registry lock is held across a creation\n", stderr);
  std::abort();
}

TEST(CommRegistryTest, CommandLinesAreLookedUpByTheTextBeforeTheFirstDoubleSlash) {
  CreateFactory f;
  ASSERT_TRUE(f.RegisterCreate("tcp://", FakeFactory()).ok());
  ASSERT_TRUE(f.RegisterCreate("a//", FakeFactory()).ok());

  struct Case {
    const char* cmdline;
    const char* error;  // empty: created, and the constructor saw the whole command line
  };
  // "a//b//c" is cut at its first double slash and so finds "a//", while "tcp:/x" has no double
  // slash and gets the malformed text, not the unknown-scheme one. "//x" does have a name, the
  // bare "//". The known schemes are listed in order of registration.
  const Case cases[] = {
      {"tcp://1.2.3.4:5", ""},
      {"tcp://", ""},
      {"a//b//c", ""},
      {"abc", "非法的命令符"},
      {"", "非法的命令符"},
      {"tcp:/x", "非法的命令符"},
      // An unknown scheme lists the known ones, and names the one meant when only the case differs.
      {"TCP://1.2.3.4:5", "TCP:// is not register! (did you mean tcp://?); known schemes: tcp://, a//"},
      {"foo://x", "foo:// is not register!; known schemes: tcp://, a//"},
      {"//x", "// is not register!; known schemes: tcp://, a//"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmdline);
    const CommResult r = f.CreateCommFromCmdLine(c.cmdline);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(AsFake(r).cmdline, c.cmdline);
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(CommRegistryTest, SecondRegistrationIsRefusedAndTheFirstKept) {
  CreateFactory f;
  ASSERT_TRUE(f.RegisterCreate("x://", FakeFactory()).ok());
  support::Status again = support::Status::Ok();
  {
    // Descriptor 2 is standard error. The refusal is reported twice, as a printed line here and as
    // the returned error below, and the two texts differ by an exclamation mark.
    testing::CaptureFd err(2);
    again = f.RegisterCreate("x://", [](const std::vector<std::string>&, const CommCreateOptions&) -> CommResult {
      return support::Error{"second"};
    });
    EXPECT_EQ(err.text(), "x:// is registed\n");
  }
  EXPECT_EQ(again.error(), "x:// is registed!");
  // The second function could only return an error, so a creation that succeeds proves the first
  // one is still in place.
  EXPECT_TRUE(f.CreateCommFromCmdLine("x://1").ok());
  EXPECT_EQ(f.Names(), std::vector<std::string>{"x://"});
  // A null function is refused and must leave no entry behind.
  EXPECT_FALSE(f.RegisterCreate("y://", nullptr).ok());
  EXPECT_FALSE(f.IsRegistered("y://"));
}

TEST(CommRegistryTest, CreateInstancePassesArgumentsAndResultsThrough) {
  CreateFactory f;
  std::vector<std::string> seen;
  ASSERT_TRUE(f.RegisterCreate("plg.echo",
                               [&seen](const std::vector<std::string>& args, const CommCreateOptions&) -> CommResult {
                                 seen = args;
                                 return support::Error{"own text"};
                               })
                  .ok());
  // The name is given apart from the arguments, so it needs no double slash, and the function's
  // own error text comes back unchanged.
  const CommResult r = f.CreateInstance("plg.echo", {"one", "two"});
  EXPECT_EQ(r.error(), "own text");
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  // An unknown name gives the short text here, without the list of known schemes that a command
  // line lookup adds.
  EXPECT_EQ(f.CreateInstance("plg.none", {}).error(), "plg.none is not register!");
}

TEST(CommRegistryTest, FailedCreationsNameTheCommandLineWithItsSecretsMasked) {
  CreateFactory f;
  ASSERT_TRUE(
      f.RegisterCreate("ntripclt://", [](const std::vector<std::string>&, const CommCreateOptions&) -> CommResult {
         // A result that is ok but holds a null pointer counts as a failed creation.
         return std::shared_ptr<I_Comm>();  // no endpoint, no error
       }).ok());
  ASSERT_TRUE(
      f.RegisterCreate("ntripsvr://", [](const std::vector<std::string>&, const CommCreateOptions&) -> CommResult {
         // The exception must come out as an ordinary error result, and its text does not appear
         // in that error.
         throw std::runtime_error("boom");
       }).ok());
  // With "user:Secret1@" only the part after the colon is masked and the user stays readable. With
  // "Secret2@" there is no colon, so everything before the @ is masked.
  EXPECT_EQ(f.CreateCommFromCmdLine("ntripclt://user:Secret1@h:2101/MP").error(),
            "创建(ntripclt://user:***@h:2101/MP)I_COMM失败");
  EXPECT_EQ(f.CreateCommFromCmdLine("ntripsvr://Secret2@h:2101/MP").error(),
            "创建(ntripsvr://***@h:2101/MP)I_COMM失败");
}

TEST(CommRegistryTest, CommonFactoryShape) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    TCreateCommFromCmdLineFunc ctor;
    const char* error;
  };
  const auto accept = [](std::string_view cmd) -> CommResult { return MakeFake(cmd); };
  // A null endpoint and an error with an empty text both get the general "creation failed" text;
  // an error that has a text of its own keeps it.
  const auto refuse_null = [](std::string_view) -> CommResult { return std::shared_ptr<I_Comm>(); };
  const auto refuse_blank = [](std::string_view) -> CommResult { return support::Error{""}; };
  const auto refuse_own = [](std::string_view) -> CommResult { return support::Error{"非法的命令行参数(x)"}; };
  const Case cases[] = {
      {"no argument", {}, accept, "至少要传入一个参数"},
      {"empty command line", {""}, accept, "命令参数非法"},
      {"refused without a text", {"ntrip2svr://u:Pw9@h:1/MP"}, refuse_null, "创建(ntrip2svr://u:***@h:1/MP)I_COMM失败"},
      {"refused with an empty text", {"tcp://1.2.3.4:5"}, refuse_blank, "创建(tcp://1.2.3.4:5)I_COMM失败"},
      {"refused with its own text", {"ntripcltex://h:1"}, refuse_own, "非法的命令行参数(x)"},
      {"accepted", {"tcp://1.2.3.4:5", "ignored"}, accept, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The wrapped constructor is called directly, with default options and no registry in between,
    // so the texts checked here come from the wrapper itself.
    const CommResult r = MakeCreateCommLineFunc(c.ctor)(c.args, {});
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << r.error();
      // Only the first argument is used as the command line; the "ignored" one after it has no
      // effect.
      EXPECT_EQ(AsFake(r).cmdline, c.args.front());
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(CommRegistryTest, ConfigurationRidesEscapedAsTheLastField) {
  CreateFactory f;
  ASSERT_TRUE(f.RegisterCreate("ntripclt://", FakeFactory()).ok());
  // The line already ends in a slash and still gets another before the configuration, hence the
  // "//" in the expected text. Escaping turns the blank into '+', and the quotes, braces, colons
  // and comma into percent codes.
  const CommResult with = f.CreateCommFromCmdLineAndConf("ntripclt://h:1/MP/", R"({"rand":5, "start":"8h"})");
  ASSERT_TRUE(with.ok()) << with.error();
  EXPECT_EQ(AsFake(with).cmdline, "ntripclt://h:1/MP//%7B%22rand%22%3A5%2C+%22start%22%3A%228h%22%7D");
  // An empty configuration adds neither a field nor a slash.
  const CommResult without = f.CreateCommFromCmdLineAndConf("ntripclt://h:1/MP", "");
  ASSERT_TRUE(without.ok()) << without.error();
  EXPECT_EQ(AsFake(without).cmdline, "ntripclt://h:1/MP");
  EXPECT_EQ(f.CreateCommFromCmdLineAndConf("nope", "{}").error(), "非法的命令符");
}

TEST(CommRegistryTest, CreationFunctionsRunWithoutTheRegistryLock) {
  CreateFactory f;
  ASSERT_TRUE(f.RegisterCreate("tcp://", FakeFactory()).ok());
  // A wrapper creates its inner endpoint through the same registry from inside its creation.
  ASSERT_TRUE(f.RegisterCreate("wrap://", MakeCreateCommLineFunc([&f](std::string_view cmd) -> CommResult {
                                 CommResult inner =
                                     f.CreateCommFromCmdLine(cmd.substr(std::string_view("wrap://").size()));
                                 if (!inner.ok()) return inner;
                                 return MakeFake(cmd, *inner);
                               }))
                  .ok());
  // A creation that registers: it would deadlock on its own thread if the lock were held.
  ASSERT_TRUE(f.RegisterCreate("late://", MakeCreateCommLineFunc([&f](std::string_view cmd) -> CommResult {
                                 (void)f.RegisterCreate("later://", FakeFactory());
                                 return MakeFake(cmd);
                               }))
                  .ok());

  // Starts as an error, so a creation that never assigned its result cannot pass for a success.
  CommResult nested = support::Error{"not run"};
  ASSERT_TRUE(FinishesInTime([&] { nested = f.CreateCommFromCmdLine("wrap://wrap://tcp://1.2.3.4:5"); }));
  ASSERT_TRUE(nested.ok()) << nested.error();
  const auto& inner = dynamic_cast<const FakeComm&>(*AsFake(nested).inner);
  EXPECT_EQ(inner.cmdline, "wrap://tcp://1.2.3.4:5");
  EXPECT_EQ(dynamic_cast<const FakeComm&>(*inner.inner).cmdline, "tcp://1.2.3.4:5");
  EXPECT_EQ(f.CreateCommFromCmdLine("wrap://nope://x").error(),
            "nope:// is not register!; known schemes: tcp://, wrap://, late://");

  ASSERT_TRUE(FinishesInTime([&] { EXPECT_TRUE(f.CreateCommFromCmdLine("late://x").ok()); }));
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"tcp://", "wrap://", "late://", "later://"}));
}

TEST(CommRegistryTest, ConcurrentCreationsWhileNamesAreAdded) {
  CreateFactory f;
  ASSERT_TRUE(f.RegisterCreate("tcp://", FakeFactory()).ok());
  ASSERT_TRUE(f.RegisterCreate("wrap://", MakeCreateCommLineFunc([&f](std::string_view cmd) -> CommResult {
                                 CommResult inner = f.CreateCommFromCmdLine(cmd.substr(7));
                                 if (!inner.ok()) return inner;
                                 return MakeFake(cmd, *inner);
                               }))
                  .ok());
  // Four threads add to this counter at the same time, so it has to be atomic.
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        if (f.CreateCommFromCmdLine("wrap://wrap://tcp://h:1").ok()) created.fetch_add(1);
      }
    });
  }
  // Names are added while the other threads look theirs up, so the factory's table grows during
  // the lookups.
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(f.RegisterCreate("n" + std::to_string(i) + "://", FakeFactory()).ok());
  });
  // All threads must have ended before the totals are read and before the factory they refer to
  // goes away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 4 * 300);
  EXPECT_EQ(f.Names().size(), 102U);
}

TEST(CommRegistryTest, ProcessRegistryHoldsTheBuiltinTableInOrder) {
  CreateFactory fresh;
  RegisterBuiltinSchemes(fresh);
  const std::vector<std::string> builtin = fresh.Names();
  const std::vector<std::string> process = DefaultCreateFactory().Names();
  // The process registry may hold further names after the builtin ones, so only its leading part
  // is compared with a freshly filled factory.
  ASSERT_GE(process.size(), builtin.size());
  EXPECT_EQ(std::vector<std::string>(process.begin(), process.begin() + static_cast<long>(builtin.size())), builtin);

  // The free functions reach the process registry.
  ASSERT_TRUE(RegisterCreate("registry-test://", FakeFactory()).ok());
  const CommResult r = CreateCommFromCmdLine("registry-test://x");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(AsFake(r).cmdline, "registry-test://x");
  // CreateInstance takes the scheme as the name and the whole command line as the first argument.
  EXPECT_TRUE(CreateInstance("registry-test://", {"registry-test://y"}).ok());
  EXPECT_EQ(AsFake(CreateCommFromCmdLineAndConf("registry-test://x", "a b")).cmdline, "registry-test://x/a+b");
}

}  // namespace
}  // namespace rtcmscope::endpoint
