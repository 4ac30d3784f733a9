// db.query: runs a query made from a template on a database module; its
// rows become the payload.
#include "internal/config/param-table.hpp"
#include "internal/processor/envelope.hpp"
#include "internal/processor/store/module-ref.hpp"
#include "internal/processor/processor.hpp"

namespace velmora::processor {
namespace {

constexpr const char* kType = "db.query";

constexpr const char* kDescription =
    "Runs an SQL statement on a database module; the rows become the payload (nil for none, a map from column "
    "name to value for one, a list of such maps for more). Two ways to put payload data into the statement: "
    "actions in \"query\" ({{.Payload}}) are written as SQL literals (quoted text, numbers, NULL, X'..' for "
    "bytes), so they can never change what the statement does; or placeholders ?1, ?2 ... in \"query\" take "
    "the rendered texts of the \"args\" templates, bound as statement parameters.";

// The texts as configured; New turns Query and Args into templates before a DbQuery exists.
struct Params {
  std::string Module;
  std::string Query;
  std::vector<std::string> Args;
};

const config::ParamTable<Params> kParams(
    kType, config::String("module", &Params::Module).Required(),
    config::String("query", &Params::Query)
        .Description("SQL text, a template; values of its actions become SQL literals")
        .Required(),
    config::StringList("args", &Params::Args)
        .Title("Arguments")
        .Description("templates whose rendered texts are bound to the parameters ?1, ?2 ... of the query"));

class DbQuery : public ProcessorBase {
 public:
  // Members are initialised in the order of their declaration, not of this list. ModuleId is
  // declared before module_, so it copies moduleId before module_ moves it away; with the
  // declarations swapped, ModuleId would be copied from a moved-from string.
  DbQuery(config::ProcessorConfig cfg, std::string moduleId, tmpl::Template query, std::vector<tmpl::Template> args)
      : ProcessorBase(std::move(cfg)),
        ModuleId(moduleId),
        Query(std::move(query)),
        Args(std::move(args)),
        module_(kType, std::move(moduleId), "DatabaseModule") {}

  // Finds the database, renders the statement and its arguments, runs it and reshapes the rows.
  // Rendering is finished before the database is asked, so a template that fails means that no
  // statement is run.
  Error Process(const Context& ctx, WrappedPayload& wp) const override {
    auto mod = module_.Resolve(wp);
    if (!mod) return Fail(wp, mod.error());
    // Two failures are told apart here: the module reports an error, or it reports success but
    // hands over a null database.
    auto db = (*mod)->Database();
    if (!db) return Fail(wp, Error::Wrap("db.query error getting database from module: %w", db.error()));
    if (!*db) return Fail(wp, Error::New("db.query module with id " + ModuleId + " returned nil database"));
    // Payload data enters the statement only as literals (SQL mode), so it
    // cannot change what the statement does.
    auto sql = Render(Query, wp);
    if (!sql) return Fail(wp, sql.error());
    // Keeps the order of the templates, so the first one fills ?1 and the second ?2. They are
    // bound as strings: a payload of 5 rendered by "{{.Payload}}" arrives as the text "5".
    List args;
    args.reserve(Args.size());
    for (const auto& t : Args) {
      auto text = Render(t, wp);
      if (!text) return Fail(wp, text.error());
      args.push_back(Value::OfString(std::move(text).value()));
    }
    // The choice rests on the configuration, not on the payload: an argument that renders to an
    // empty text is still passed on through QueryArgs.
    auto result = Args.empty() ? (*db)->Query(ctx, *sql) : (*db)->QueryArgs(ctx, *sql, args);
    if (!result) return Fail(wp, Error::Wrap("db.query error executing query: %w", result.error()));
    // A reference into result, which must stay alive until the rows have been copied into maps.
    const QueryResult& rows = *result;
    List maps;
    maps.reserve(rows.Rows.size());
    // The shorter of row and column list sets the limit: with three columns and a row of two
    // cells, the map has no entry for the third column.
    for (const auto& row : rows.Rows) {
      Map m;
      // A later column of the same name wins.
      for (size_t i = 0; i < row.size() && i < rows.Columns.size(); ++i) m.Set(rows.Columns[i], row[i]);
      maps.push_back(Value::OfMap(std::move(m)));
    }
    // The shape follows the number of rows, so a step behind this one has to expect nil, a map or
    // a list from the same query.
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
  std::vector<tmpl::Template> Args;

 private:
  ModuleRef<DatabaseModule> module_;
};

const bool registered = [] {
  RegisterProcessor(ProcessorRegistration{
      .Type = kType,
      .Title = "Query Database",
      .Description = kDescription,
      .ParamsSchema = kParams.Schema(),
      .New = [](const config::ProcessorConfig& cfg) -> Result<std::shared_ptr<Processor>> {
        auto p = kParams.Read(cfg.Params);
        if (!p) return p.error();
        // Sql mode is what makes the actions of the query come out as literals. The args templates
        // below are parsed without it: their texts are bound as values, where SQL quotes would
        // become part of the data.
        auto t = tmpl::Template::Parse("query", p->Query, tmpl::Mode::Sql);
        if (!t) return t.error();
        std::vector<tmpl::Template> args;
        for (const auto& text : p->Args) {
          auto arg = tmpl::Template::Parse("args", text);
          if (!arg) return arg.error();
          args.push_back(std::move(arg).value());
        }
        return std::shared_ptr<Processor>(
            std::make_shared<DbQuery>(cfg, p->Module, std::move(t).value(), std::move(args)));
      }});
  return true;
}();

}  // namespace
}  // namespace velmora::processor
