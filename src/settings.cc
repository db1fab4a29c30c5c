/*
 * Reads and writes two keys of the "dev.json" store, and each function opens the store itself
 * through the store plugin. Readers treat a value of the wrong type, or one the DevConfig reader
 * refuses, as nothing saved. Writers set or remove a key and then save, so an open or save failure
 * becomes the command's error text.
 */
#include "src/settings.h"

namespace qm {
namespace {

constexpr const char* kSettingsFile = "dev.json";
constexpr const char* kModelsPathKey = "ollama_models_path";
constexpr const char* kDevConfigKey = "dev_config";

}  // namespace

Result<Store> open_settings(const AppHandle& app) { return app.plugin<StorePlugin>().open(app, kSettingsFile); }

std::optional<std::string> read_ollama_models_path(const AppHandle& app) {
  auto store = open_settings(app);
  // Here an open failure is swallowed, whereas read_saved_dev_config passes it on.
  if (!store.ok()) return std::nullopt;
  auto value = store->get(kModelsPathKey);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

Result<std::optional<DevConfig>> read_saved_dev_config(const AppHandle& app) {
  QM_ASSIGN_OR_RETURN(auto store, open_settings(app));
  auto value = store.get(kDevConfigKey);
  if (!value) return std::optional<DevConfig>();
  auto config = read_dev_config(*value);
  // A refused stored value reads as nothing saved, so get_dev_config answers the default.
  if (!config.ok()) return std::optional<DevConfig>();
  return std::optional<DevConfig>(std::move(config).value());
}

CommandResult ollama_get_models_path(const AppHandle& app) {
  auto path = read_ollama_models_path(app);
  return path ? Json(*path) : Json(nullptr);
}

CommandResult ollama_set_models_path(const AppHandle& app, const std::optional<std::string>& path) {
  QM_ASSIGN_OR_RETURN(auto store, open_settings(app));
  if (path) store.set(kModelsPathKey, *path);
  else (void)store.remove(kModelsPathKey);
  QM_RETURN_IF_ERROR(store.save());
  return Json(nullptr);
}

CommandResult get_dev_config(const AppHandle& app) {
  QM_ASSIGN_OR_RETURN(auto saved, read_saved_dev_config(app));
  return write_dev_config(saved.value_or(DevConfig{}));
}

CommandResult set_dev_config(const AppHandle& app, const DevConfig& config) {
  QM_ASSIGN_OR_RETURN(auto store, open_settings(app));
  store.set(kDevConfigKey, write_dev_config(config));
  QM_RETURN_IF_ERROR(store.save());
  return Json(nullptr);
}

}  // namespace qm
