#include "endpoint/comm_registry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/printf.h>

#include "endpoint/cmdline_mask.h"
#include "endpoint/url_escape.h"

namespace rtcmscope::endpoint {
namespace {

// Error texts carry the command line masked: it may hold passwords and private keys.
support::Error CreateFailed(std::string_view cmdline) {
  return support::Error{fmt::sprintf("创建(%s)I_COMM失败", MaskCmdLine(cmdline))};
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts matter as well: std::tolower is undefined for a negative char, which a non-ASCII byte
  // may be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What follows " is not register!" for a scheme nobody registered: the name meant when only the
// case differs (schemes are case-sensitive: "TCP://" is not "tcp://"), then every known name.
std::string UnknownSchemeHint(std::string_view name, const std::vector<std::string>& known) {
  std::string out;
  const auto meant =
      std::find_if(known.begin(), known.end(), [&](const std::string& k) { return SameIgnoringCase(k, name); });
  if (meant != known.end()) out += " (did you mean " + *meant + "?)";
  out += "; known schemes:";
  for (std::size_t i = 0; i < known.size(); ++i) out += (i == 0 ? " " : ", ") + known[i];
  return out;
}

}  // namespace

support::Status CreateFactory::RegisterCreate(std::string name, t_createfun fn) {
  if (!fn) return support::Error{name + " has no creation function!"};
  const std::unique_lock lock(mu_);
  // The check and both insertions share one exclusive lock, so two threads cannot both claim a
  // name, and order_ lists the same names as funcs_.
  if (funcs_.contains(name)) {
    std::fprintf(stderr, "%s is registed\n", name.c_str());
    return support::Error{name + " is registed!"};
  }
  // The name is copied here and moved only on the next line; the other way round the map would get
  // an emptied key.
  funcs_.emplace(name, std::move(fn));
  order_.push_back(std::move(name));
  return support::Status::Ok();
}

CommResult CreateFactory::CreateInstance(std::string_view name, const std::vector<std::string>& args,
                                         const CommCreateOptions& options) const {
  t_createfun fn;
  {
    // Only the lookup runs under the lock: creation functions create inner endpoints through
    // this registry again, and a shared lock taken twice on one thread may deadlock as soon as
    // a writer queues between the two.
    const std::shared_lock lock(mu_);
    const auto it = funcs_.find(name);
    if (it == funcs_.end()) return support::Error{std::string(name) + " is not register!"};
    // A copy, not a reference: the function is called after the lock is gone.
    fn = it->second;
  }
  try {
    return fn(args, options);
  } catch (...) {
    return CreateFailed(args.empty() ? name : std::string_view(args.front()));
  }
}

CommResult CreateFactory::CreateCommFromCmdLine(std::string_view cmdline, const CommCreateOptions& options) const {
  const auto sep = cmdline.find("//");
  if (sep == std::string_view::npos) return support::Error{"非法的命令符"};
  const std::string name = std::string(cmdline.substr(0, sep)) + "//";
  if (!IsRegistered(name)) return support::Error{name + " is not register!" + UnknownSchemeHint(name, Names())};
  CommResult created = CreateInstance(name, {std::string(cmdline)}, options);
  if (!created.ok()) return created;
  // Catches functions registered directly, without MakeCreateCommLineFunc, that return a null
  // endpoint and no error; callers may therefore dereference a successful result.
  if (!*created) return CreateFailed(cmdline);
  return created;
}

CommResult CreateFactory::CreateCommFromCmdLineAndConf(std::string_view cmdline, std::string_view conf,
                                                       const CommCreateOptions& options) const {
  if (conf.empty()) return CreateCommFromCmdLine(cmdline, options);
  return CreateCommFromCmdLine(std::string(cmdline) + "/" + QueryEscapeUrl(conf), options);
}

bool CreateFactory::IsRegistered(std::string_view name) const {
  const std::shared_lock lock(mu_);
  return funcs_.find(name) != funcs_.end();
}

std::vector<std::string> CreateFactory::Names() const {
  const std::shared_lock lock(mu_);
  return order_;
}

CreateFactory& DefaultCreateFactory() {
  // Initialisation of a local static runs once even when threads race. RegisterBuiltinSchemes gets
  // the new table as an argument because calling DefaultCreateFactory again during this
  // initialisation would be undefined.
  static CreateFactory* const factory = [] {
    auto* f = new CreateFactory();  // never destroyed: endpoints may be created during exit
    RegisterBuiltinSchemes(*f);
    return f;
  }();
  return *factory;
}

support::Status RegisterCreate(std::string name, t_createfun fn) {
  return DefaultCreateFactory().RegisterCreate(std::move(name), std::move(fn));
}

CommResult CreateInstance(std::string_view name, const std::vector<std::string>& args,
                          const CommCreateOptions& options) {
  return DefaultCreateFactory().CreateInstance(name, args, options);
}

CommResult CreateCommFromCmdLine(std::string_view cmdline, const CommCreateOptions& options) {
  return DefaultCreateFactory().CreateCommFromCmdLine(cmdline, options);
}

CommResult CreateCommFromCmdLineAndConf(std::string_view cmdline, std::string_view conf,
                                        const CommCreateOptions& options) {
  return DefaultCreateFactory().CreateCommFromCmdLineAndConf(cmdline, conf, options);
}

t_createfun MakeCreateCommLineFunc(TCreateCommFromCmdLineFunc ctor) {
  // Naming the two-argument type selects the other overload, so the argument checks exist once.
  return MakeCreateCommLineFunc(TCreateCommFromCmdLineOptionsFunc(
      [ctor = std::move(ctor)](std::string_view cmdline, const CommCreateOptions&) { return ctor(cmdline); }));
}

t_createfun MakeCreateCommLineFunc(TCreateCommFromCmdLineOptionsFunc ctor) {
  return
      [ctor = std::move(ctor)](const std::vector<std::string>& args, const CommCreateOptions& options) -> CommResult {
        if (args.empty()) return support::Error{"至少要传入一个参数"};
        const std::string& cmdline = args.front();
        if (cmdline.empty()) return support::Error{"命令参数非法"};
        CommResult made = ctor(cmdline, options);
        // Covers both ways of refusing without words: success holding null, and an error with
        // empty text. An error with its own text passes unchanged.
        if (made.ok() ? *made == nullptr : made.error().empty()) return CreateFailed(cmdline);
        return made;
      };
}

support::Error CreateFailedBecause(std::string_view cmdline, std::string_view reason) {
  return support::Error{fmt::sprintf("创建(%s)I_COMM失败: %s", MaskCmdLine(cmdline), reason)};
}

}  // namespace rtcmscope::endpoint
