// db.query: runs a query made from a template on a database module; its
// rows become the payload.
#include "internal/processor/processor.hpp"
#include "internal/processor/store/module-ref.hpp"
#include "internal/processor/templated-fields.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "db.query";

struct Params {
  std::string ModuleId;
  tmpl::Template Query;
};

const config::Spec<Params> kSpec(
    kType, config::String("module", &Params::ModuleId).Title("Module ID").Required(),
    config::String("query", &Params::Query, ParseTemplate("query", tmpl::Mode::Sql)).Title("Query").Required());

class DbQuery : public ProcessorBase {
 public:
  DbQuery(config::ProcessorConfig cfg, Params p)
      : ProcessorBase(std::move(cfg)), P(std::move(p)), module_(kType, P.ModuleId, "DatabaseModule") {}

  Error Process(const Context& ctx, WrappedPayload& wp) const override {
    auto mod = module_.Resolve(wp);
    if (!mod) return Fail(wp, mod.error());
    auto db = (*mod)->Database();
    if (!db) return Fail(wp, Error::Wrap("db.query error getting database from module: %w", db.error()));
    if (!*db) return Fail(wp, Error::New("db.query module with id " + P.ModuleId + " returned nil database"));
    // Payload data enters the statement only as literals (SQL mode), so it
    // cannot change what the statement does.
    auto sql = Render(P.Query, wp);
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

  const Params P;

 private:
  ModuleRef<DatabaseModule> module_;
};

const bool registered = RegisterProcessor<DbQuery>("Query Database", kSpec);

}  // namespace
}  // namespace velmora::processor
