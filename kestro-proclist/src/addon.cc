// The JavaScript face: argument checks, the worker on Node's pool, and the result tuples.
#include <napi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "scan.hpp"

namespace kestro::proclist {
namespace {

constexpr std::uint32_t elements_examined = 1024;
constexpr std::size_t max_roots = 64;

// Elements that are not whole numbers from 1 to 4294967295 are skipped, not refused.
std::vector<std::uint32_t> root_ids(const Napi::CallbackInfo& info) {
  std::vector<std::uint32_t> roots;
  if (info.Length() >= 1 && info[0].IsArray()) {
    const auto array = info[0].As<Napi::Array>();
    const std::uint32_t length = std::min(array.Length(), elements_examined);
    for (std::uint32_t i = 0; i < length && roots.size() < max_roots; ++i) {
      const Napi::Value element = array.Get(i);
      if (!element.IsNumber()) continue;
      const double value = element.As<Napi::Number>().DoubleValue();
      if (!std::isfinite(value) || std::trunc(value) != value || value < 1 ||
          value > 4294967295.0) {
        continue;
      }
      const auto id = static_cast<std::uint32_t>(value);
      if (std::find(roots.begin(), roots.end(), id) == roots.end()) roots.push_back(id);
    }
  }
  if (roots.empty()) roots.push_back(current_process_id());
  return roots;
}

class ScanWorker : public Napi::AsyncWorker {
 public:
  ScanWorker(Napi::Env env, std::vector<std::uint32_t> roots, ScanScope scope)
      : Napi::AsyncWorker(env, "generic"),
        roots_(std::move(roots)),
        scope_(scope),
        deferred_(env) {}

  Napi::Promise promise() const { return deferred_.Promise(); }

  void Execute() override {
    try {
      records_ = scan_processes(roots_, scope_);
    } catch (const std::exception& e) {
      error_ = e.what();
    } catch (...) {
      error_ = "kestro_proclist_scan_async: unknown error";
    }
  }

  void OnOK() override {
    const Napi::Env env = Env();
    if (!error_.empty()) {
      deferred_.Reject(Napi::Error::New(env, error_).Value());
      return;
    }
    auto result = Napi::Array::New(env, records_.size());
    for (std::uint32_t i = 0; i < records_.size(); ++i) {
      const ProcessRecord& r = records_[i];
      auto tuple = Napi::Array::New(env, 9);
      tuple.Set(0u, Napi::Number::New(env, r.pid));
      tuple.Set(1u, Napi::Number::New(env, r.ppid));
      tuple.Set(2u, Napi::String::New(env, r.name));
      tuple.Set(3u, Napi::String::New(env, r.text1));
      tuple.Set(4u, Napi::Number::New(env, static_cast<double>(r.cpu_ms)));
      tuple.Set(5u, Napi::Number::New(env, static_cast<double>(r.memory_mb)));
      auto texts = Napi::Array::New(env, r.texts.size());
      for (std::uint32_t k = 0; k < r.texts.size(); ++k)
        texts.Set(k, Napi::String::New(env, r.texts[k]));
      tuple.Set(6u, texts);
      tuple.Set(7u, Napi::String::New(env, r.text2));
      tuple.Set(8u, Napi::String::New(env, r.text3));
      result.Set(i, tuple);
    }
    deferred_.Resolve(result);
  }

 private:
  std::vector<std::uint32_t> roots_;
  ScanScope scope_;
  Napi::Promise::Deferred deferred_;
  std::vector<ProcessRecord> records_;
  std::string error_;
};

Napi::Value scan_async(const Napi::CallbackInfo& info, ScanScope scope) {
  // Owned by Node from here: deleted after it has settled its promise.
  auto* worker = new ScanWorker(info.Env(), root_ids(info), scope);
  const Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

Napi::Value system_memory(const Napi::CallbackInfo& info) {
  return info.Env().Null();
}

// Set when the module loads, to compare the walk from the roots with a read of the whole process
// table (what kernels without children files get) in one build: a worker thread that loads the
// module with it set scans one way, the main thread the other.
ScanScope scope_from_environment() {
  const char* value = std::getenv("KESTRO_PROCLIST_WHOLE_TABLE");
  return value != nullptr && *value != '\0' ? ScanScope::machine : ScanScope::tree;
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  const ScanScope scope = scope_from_environment();
  exports.Set("kestro_proclist_scan_async",
              Napi::Function::New(env, [scope](const Napi::CallbackInfo& info) {
                return scan_async(info, scope);
              }));
  exports.Set("kestro_proclist_system_memory", Napi::Function::New(env, system_memory));
  return exports;
}

}  // namespace
}  // namespace kestro::proclist

// The registration macro pastes the name into an identifier, so it takes an unqualified one.
static Napi::Object register_module(Napi::Env env, Napi::Object exports) {
  return kestro::proclist::init(env, exports);
}
NODE_API_MODULE(kestro_proclist, register_module)
