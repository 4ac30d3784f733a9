// db.query: runs a query made from a template on a database module; its
// rows become the payload.
#include "internal/config/params.hpp"
#include "internal/processor/envelope.hpp"
#include "internal/processor/store/module-ref.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "db.query";

class DbQuery : public ProcessorBase {
 public:
  DbQuery(config::ProcessorConfig cfg, std::string moduleId, tmpl::Template query)
      : ProcessorBase(std::move(cfg)),
        ModuleId(moduleId),
        Query(std::move(query)),
        module_(kType, std::move(moduleId), "DatabaseModule") {}

  Error Process(const Context& ctx, WrappedPayload& wp) const override {
    auto mod = module_.Resolve(wp);
    if (!mod) return Fail(wp, mod.error());
    auto db = (*mod)->Database();
    if (!db) return Fail(wp, Error::Wrap("db.query error getting database from module: %w", db.error()));
    if (!*db) return Fail(wp, Error::New("db.query module with id " + ModuleId + " returned nil database"));
    // Payload data enters the statement only as literals (SQL mode), so it
    // cannot change what the statement does.
    auto sql = Render(Query, wp);
    if (!sql) return Fail(wp, sql.error());
    auto result = (*db)->Query(ctx, *sql);
    if (!result) return Fail(wp, Error::Wrap("db.query error executing query: %w", result.error()));
    const QueryResult& rows = *result;
    List maps;
    maps.reserve(rows.Rows.size());
    for (const auto& row : rows.Rows) {
      Map m;
      // A later column of the same name wins.
      for (size_t i = 0; i < row.size() && i < rows.Columns.size(); ++i) m.Set(rows.Columns[i], row[i]);
      maps.push_back(Value::OfMap(std::move(m)));
    }
    if (maps.empty()) {
      wp.Payload = Value();
    } else if (maps.size() == 1) {
      wp.Payload = maps[0];
    } else {
      wp.Payload = Value::OfList(std::move(maps));
    }
    return Error();
  }

  std::string ModuleId;
  tmpl::Template Query;

 private:
  ModuleRef<DatabaseModule> module_;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Query Database",
      .ParamsSchema = config::ParamsSchema({config::Param("module").String().Title("Module ID").Required(),
                                            config::Param("query").String().Title("Query").Required()}),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto module = config::RequireString(kType, cfg.Params, "module");
        if (!module) return module.error();
        auto query = config::RequireString(kType, cfg.Params, "query");
        if (!query) return query.error();
        auto t = tmpl::Template::Parse("query", *query, tmpl::Mode::Sql);
        if (!t) return t.error();
        return std::shared_ptr<Processor>(std::make_shared<DbQuery>(cfg, *module, std::move(t).value()));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
