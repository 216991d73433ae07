/*
 * Works out a process's default tenant by trying its sources in a fixed order and returning the
 * first that yields a non-empty name, paired with a label for where it came from. Both binding
 * files go through read_text_file, which turns an unopenable, unreadable or non-UTF-8 file into no
 * value. A bad file therefore falls through to the next source instead of raising. Only the final
 * "default" case cannot fail.
 */
#include "toolcore/tenant.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/json.h"
#include "core/text_form.h"
#include "core/unicode.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // bad() catches a read error after opening, and text that is not valid UTF-8 counts as
  // unreadable as well.
  if (in.bad() || !is_valid_utf8(text.str())) return std::nullopt;
  return text.str();
}

std::optional<TenantBinding> from_tenant_file(const Environment& env) {
  // Without a known working directory there is no tenant file to look for.
  if (!env.cwd) return std::nullopt;
  fs::path path = fs::path(*env.cwd) / ".velk-tenant";
  std::error_code ec;
  // The error_code overload keeps a permission or lookup failure from throwing, so it reads as no
  // file.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::optional<std::string> text = read_text_file(path);
  if (!text) return std::nullopt;
  std::string name = strip(*text);
  // A file holding only what strip removes gives no binding, so resolution moves on to the user
  // config.
  if (name.empty()) return std::nullopt;
  return TenantBinding{name, path.string()};
}

std::optional<TenantBinding> from_user_config(const Environment& env) {
  std::optional<std::string> text = read_text_file(fs::path(env.home) / ".velk" / "config.json");
  if (!text) return std::nullopt;
  try {
    Value config = parse_json(*text);
    const Value* tenant = config.get("tenant_id");
    if (!tenant || !tenant->truthy()) return std::nullopt;
    // The source label is fixed text, not the resolved home path.
    return TenantBinding{str(*tenant), "~/.velk/config.json"};
  } catch (const std::exception&) {
    return std::nullopt;  // a broken config file means "no binding here"
  }
}

}  // namespace

TenantBinding resolve_tenant(const Environment& env) {
  // An empty VELK_TENANT_ID counts as unset, so the file sources are still tried.
  if (std::optional<std::string> id = env.get("VELK_TENANT_ID"); id && !id->empty())
    return {*id, "VELK_TENANT_ID env"};
  if (auto binding = from_tenant_file(env)) return *binding;
  if (auto binding = from_user_config(env)) return *binding;
  return {"default", "default (no binding configured)"};
}

}  // namespace velk
