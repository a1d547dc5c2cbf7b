/*
 * Turns the command tree into a CLI11 parser, runs the arguments through it and converts the
 * result into records or an Exit. The constructor mirrors each CommandSpec in a Node tied to a
 * CLI::App. parse() first rejects options whose value is missing, lets CLI11 match the rest, then
 * follows the chosen subcommands from the root. CLI11 only matches text: environment variables,
 * defaults and typed conversion are applied afterwards in resolve(), whose values fill one
 * ArgMatches per command, nested from the root inwards. Help and usage text come from the same
 * nodes and the shared formatter.
 */
#include "main/parse_command_line.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/tokens.h"
#include "main/command_tree.h"
#include "main/from_matches.h"
#include "main/value_parsers.h"

namespace cli {
namespace {

// Registered as a subcommand in build() and recognised by check_values_present(), so both have to
// use this one spelling.
constexpr std::string_view kHelpCommand = "help";

// CLI11's layout, with a required subcommand shown as such in the usage line.
class HelpFormatter : public CLI::Formatter {
public:
    // Filled by build() while the tree is mirrored, and keyed by address, so the apps must not be
    // replaced afterwards.
    std::set<const CLI::App*> subcommand_required;

    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string usage = CLI::Formatter::make_usage(app, std::move(name));
        if (subcommand_required.contains(app)) {
            // The 13 characters are the bracketed word with its leading space: "zel-gate admin
            // [SUBCOMMAND]" becomes "zel-gate admin SUBCOMMAND". CLI11 prints the brackets because
            // build() sets the minimum number of subcommands to 0 even where one is required.
            if (auto at = usage.find(" [SUBCOMMAND]"); at != std::string::npos) usage.replace(at, 13, " SUBCOMMAND");
        }
        return usage;
    }
};

// One command of the tree with its CLI11 counterpart.
struct Node {
    const CommandSpec* spec = nullptr;
    CLI::App* app = nullptr;
    std::string path;  // "zel-gate admin init"
    // Each argument's specification beside the CLI11 option that collects its text; parse() walks
    // these pairs to resolve values.
    std::vector<std::pair<const ArgSpec*, CLI::Option*>> options;
    std::vector<std::unique_ptr<Node>> children;
    const Node* parent = nullptr;
    CLI::App* help_app = nullptr;  // the `help` subcommand of a command with subcommands
    // CLI11 writes the words after `help` straight into this vector, so the node must keep its
    // address.
    std::vector<std::string> help_topics;
    // Stays empty until CLI11 reaches the command. 0 means its name was the last argument.
    std::optional<std::size_t> remaining_after_name;  // arguments that followed the command's name

    const Node* child(std::string_view name) const {
        for (const auto& c : children) {
            if (c->spec->name == name) return c.get();
        }
        return nullptr;
    }
};

// CLI11 is told of the variable and the default only through this text; resolve() is what applies
// them.
std::string describe(const ArgSpec& arg) {
    std::string text = arg.help;
    auto append = [&text](const std::string& part) {
        if (!text.empty()) text += ' ';
        text += part;
    };
    if (!arg.env.empty()) append(fmt::format("[env: {}]", arg.env));
    if (arg.default_text) append(fmt::format("[default: {}]", *arg.default_text));
    return text;
}

// The nodes point into the command tree, which must outlive the parser. Callbacks and parent links
// refer to root_ by address, so a Parser must stay where it was built.
class Parser {
public:
    explicit Parser(const CommandSpec& tree)
        : formatter_(std::make_shared<HelpFormatter>()), app_(std::make_unique<CLI::App>(tree.help, tree.name)) {
        formatter_->column_width(36);
        // Formatter and fallthrough are set before build() because CLI11 subcommands copy these
        // settings from their parent when they are added.
        app_->formatter(formatter_);
        // Global options are accepted after the subcommand path too: unknown options and
        // arguments of a subcommand fall through to its parents.
        app_->fallthrough();
        app_->set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion), "Print version");
        root_.spec = &tree;
        root_.app = app_.get();
        root_.path = tree.name;
        build(root_);
    }

    base::Result<ParseOutcome> parse(const std::vector<std::string>& arguments, const Environment& env) {
        // Runs ahead of CLI11, which would otherwise consume the next option as a value and report
        // something misleading or nothing at all.
        if (auto exit = check_values_present(arguments)) return ParseOutcome(std::move(*exit));

        // CLI11's vector overload takes the arguments last first and consumes them from the back.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        try {
            // The help and version exceptions derive from ParseError, so their handlers must stay
            // above the general one, or they would be answered as usage errors with status 2.
            app_->parse(reversed);
        } catch (const CLI::CallForHelp&) {
            return ParseOutcome(Exit::print(help_text(deepest_chosen())));
        } catch (const CLI::CallForAllHelp&) {
            return ParseOutcome(Exit::print(help_text(deepest_chosen())));
        } catch (const CLI::CallForVersion& e) {
            return ParseOutcome(Exit::print(std::string(e.what()) + "\n"));
        } catch (const CLI::ParseError& e) {
            return ParseOutcome(usage_error(deepest_chosen(), e.what()));
        }

        // The path from the root to the innermost chosen command; for `admin init` it holds the
        // root, admin and init.
        std::vector<const Node*> chosen{&root_};
        while (true) {
            const Node& node = *chosen.back();
            auto selected = node.app->get_subcommands();
            if (selected.empty()) break;
            // Tested before the children, because the help subcommand has no Node of its own among
            // them.
            if (selected.front() == node.help_app) return ParseOutcome(help_command(node));
            auto it = std::find_if(node.children.begin(), node.children.end(),
                                   [&](const auto& c) { return c->app == selected.front(); });
            if (it == node.children.end()) break;
            chosen.push_back(it->get());
        }

        const Node& last = *chosen.back();
        if (last.spec->subcommand_required) {
            // Given alone, such a command answers with its help, as an error.
            if (last.remaining_after_name.value_or(0) == 0) return ParseOutcome(Exit::usage(help_text(last)));
            return ParseOutcome(
                usage_error(last, fmt::format("'{}' requires a subcommand but one was not provided", last.path)));
        }

        std::shared_ptr<ArgMatches> matches;
        std::string chosen_name;
        // Goes from the innermost command outwards, since each level takes over the finished
        // matches of the level below. For `admin init`, init is built with no subcommand, admin
        // then holds init, and the root holds admin. An invalid value of the innermost command is
        // therefore the first one reported.
        for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
            auto own = std::make_shared<ArgMatches>();
            for (const auto& [arg, option] : (*it)->options) {
                auto resolved = resolve(**it, *arg, *option, env);
                if (auto* exit = std::get_if<Exit>(&resolved)) return ParseOutcome(std::move(*exit));
                // An argument with neither a given value, a variable nor a default gets no entry
                // at all, so a lookup by its id finds nothing.
                if (auto& value = std::get<std::optional<MatchedArg>>(resolved)) {
                    own->args.emplace(arg->id, std::move(*value));
                }
            }
            own->subcommand_name = chosen_name;
            own->subcommand = std::move(matches);
            matches = std::move(own);
            chosen_name = (*it)->spec->name;
        }

        Parsed parsed;
        // After the loop, matches is the root's record, so this looks at the root command's own
        // arguments.
        if (const MatchedArg* data_dir = matches->find("data_dir")) parsed.data_dir_source = data_dir->source;
        parsed.locks = startup_locks(*matches);
        // A failure here leaves as a base::Error, not as an Exit with usage text.
        parsed.cli = ZG_TRY(cli_from_matches(*matches));
        return ParseOutcome(std::move(parsed));
    }

private:
    // Recurses through the tree, adding a command's own arguments before its subcommands. The node
    // must already have spec, app and path set.
    void build(Node& node) {
        CLI::App& app = *node.app;
        for (const ArgSpec& arg : node.spec->args) {
            CLI::Option* option = nullptr;
            if (arg.kind == ValueKind::flag) {
                // resolve() looks only at whether a flag was given, so without this "--flag=false"
                // would be accepted and count as set.
                option = app.add_flag(arg.long_name)->disable_flag_override();
            } else {
                // An argument without a long name is positional, registered under its value name.
                option = app.add_option(arg.long_name.empty() ? arg.value_name : arg.long_name);
                option->type_name(arg.value_name);
                if (arg.kind == ValueKind::comma_list) {
                    // Repeated occurrences add up, while each one takes a single value, so the
                    // word after it is still free to be a subcommand.
                    option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->allow_extra_args(false);
                }
            }
            option->description(describe(arg));
            // CLI11 enforces this during its own parse, where neither the environment variable nor
            // the default is known.
            if (arg.required) option->required();
            if (arg.hidden) option->group("");
            node.options.emplace_back(&arg, option);
        }
        app.preparse_callback([&node](std::size_t remaining) { node.remaining_after_name = remaining; });

        if (node.spec->subcommands.empty()) return;
        // At most one subcommand, and never a minimum: parse() itself answers a missing one, with
        // the full help or a usage error.
        app.require_subcommand(0, 1);
        if (node.spec->subcommand_required) formatter_->subcommand_required.insert(&app);
        for (const CommandSpec& sub : node.spec->subcommands) {
            auto child = std::make_unique<Node>();
            child->spec = &sub;
            child->app = app.add_subcommand(sub.name, sub.help);
            if (!sub.footer.empty()) child->app->footer(sub.footer);
            child->path = node.path + " " + sub.name;
            child->parent = &node;
            build(*child);
            node.children.push_back(std::move(child));
        }
        node.help_app =
            app.add_subcommand(std::string(kHelpCommand), "Print this message or the help of the given subcommand(s)");
        node.help_app->add_option("SUBCOMMAND", node.help_topics)->type_name("SUBCOMMAND");
    }

    // The innermost command chosen so far (also after a failed parse).
    const Node& deepest_chosen() const {
        // Stops at the parent when `help` was chosen, as that subcommand is not among the
        // children.
        const Node* node = &root_;
        while (true) {
            auto selected = node->app->get_subcommands();
            if (selected.empty()) return *node;
            const Node* next = nullptr;
            for (const auto& c : node->children) {
                if (c->app == selected.front()) next = c.get();
            }
            if (!next) return *node;
            node = next;
        }
    }

    std::string help_text(const Node& node) const {
        // The search resumes at the position just shortened, so a longer run shrinks fully: four
        // newlines become three, then two.
        std::string text = formatter_->make_help(node.app, node.path, CLI::AppFormatMode::Normal);
        // The group of hidden options leaves an empty section behind.
        for (auto at = text.find("\n\n\n"); at != std::string::npos; at = text.find("\n\n\n", at)) text.erase(at, 1);
        return text;
    }

    Exit usage_error(const Node& node, std::string_view message) const {
        return Exit::usage(fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message,
                                       formatter_->make_usage(node.app, node.path)));
    }

    // `help [SUBCOMMAND...]`: the help of the named command below node, or of node itself.
    Exit help_command(const Node& node) const {
        const Node* target = &node;
        for (const auto& topic : node.help_topics) {
            // Each topic is looked up below the previous one, so `help admin init` goes to admin
            // and then init. An unknown word is reported with the usage of the command on which
            // help was called.
            const Node* next = target->child(topic);
            if (!next) return usage_error(node, fmt::format("unrecognized subcommand '{}'", topic));
            target = next;
        }
        return Exit::print(help_text(*target));
    }

    // CLI11 would take "--name --hosts" as the name "--hosts"; an option value that looks like an
    // option means the value is missing.
    std::optional<Exit> check_values_present(const std::vector<std::string>& arguments) const {
        // Follows the subcommand names as the loop meets them, so that options are looked up in
        // the right command and an error shows its usage line.
        const Node* node = &root_;
        bool in_help = false;
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const std::string& token = arguments[i];
            if (token == "--") break;
            if (token.starts_with("--")) {
                // "--name=--hosts" states its value explicitly and is accepted as written.
                if (token.find('=') != std::string::npos) continue;
                const ArgSpec* arg = find_option(*node, token);
                // Unknown options are left for CLI11 to report; flags take no value.
                if (!arg || arg->kind == ValueKind::flag) continue;
                // A lone "-" passes as a value, but "-5" counts as an option. When nothing follows
                // at all, the error is left to CLI11.
                if (i + 1 < arguments.size() && arguments[i + 1].size() > 1 && arguments[i + 1].starts_with('-')) {
                    return usage_error(
                        *node, fmt::format("a value is required for '{}' but none was supplied", display_name(*arg)));
                }
                // Steps over the value, so that in "--name admin" the word admin is not mistaken
                // for a subcommand.
                ++i;
                continue;
            }
            // Words after `help` are topics and must not move node; short options are not checked
            // here.
            if (in_help || token.starts_with('-')) continue;
            if (token == kHelpCommand && !node->children.empty()) {
                in_help = true;
            } else if (const Node* next = node->child(token)) {
                node = next;
            }
        }
        return std::nullopt;
    }

    // An option of node or of one of its parents (their options fall through).
    static const ArgSpec* find_option(const Node& node, std::string_view name) {
        // Goes from the command up to the root, so the nearest definition of a name wins. Names
        // are compared with their dashes, and a positional's empty name matches no token.
        for (const Node* n = &node; n; n = n->parent) {
            for (const auto& [arg, option] : n->options) {
                if (arg->long_name == name) return arg;
            }
        }
        return nullptr;
    }

    // The value of one argument: the command line, else its environment variable, else its default,
    // converted by its kind. A value that does not convert is a usage error.
    std::variant<std::optional<MatchedArg>, Exit> resolve(const Node& node, const ArgSpec& arg,
                                                          const CLI::Option& option, const Environment& env) const {
        // Flags are settled by presence alone and always yield a value, so a variable named in
        // their specification is not read.
        const bool given = option.count() > 0;
        if (arg.kind == ValueKind::flag) {
            return MatchedArg{.value = given, .source = given ? ValueSource::command_line : ValueSource::default_value};
        }

        std::vector<std::string> texts;
        ValueSource source = ValueSource::command_line;
        if (given) {
            texts = option.results();
        } else if (const std::string* value = arg.env.empty() ? nullptr : env.find(arg.env)) {
            texts = {*value};
            source = ValueSource::environment;
        } else if (arg.default_text) {
            texts = {*arg.default_text};
            source = ValueSource::default_value;
        } else {
            return std::optional<MatchedArg>();
        }

        auto invalid = [&](const std::string& text, const base::Error& error) {
            return usage_error(node,
                               fmt::format("invalid value '{}' for '{}': {}", text, display_name(arg), error.joined()));
        };
        // Every branch above left at least one text. The single-value kinds use the last; only a
        // comma list uses them all.
        const std::string& text = texts.back();
        switch (arg.kind) {
            // Occurrences are joined in order: "a,b" followed by "c" gives a, b, c.
            case ValueKind::comma_list: {
                std::vector<std::string> pieces;
                // Pieces as written: nothing trimmed, empty ones kept.
                for (const auto& value : texts) {
                    base::for_each_piece(value, ',', [&](std::string_view piece) { pieces.emplace_back(piece); }, "");
                }
                return MatchedArg{.value = std::move(pieces), .source = source};
            }
            case ValueKind::socket_address: {
                auto address = net::parse_socket_address(text);
                if (!address) return invalid(text, base::Error(std::string(net::kInvalidSocketAddress)));
                return MatchedArg{.value = *address, .source = source};
            }
            case ValueKind::u64:
            case ValueKind::usize: {
                auto number = arg.kind == ValueKind::u64 ? parse_u64(text) : parse_usize(text);
                if (!number) return invalid(text, number.error());
                // Both number kinds are stored as uint64, so readers of the match meet one type;
                // parse_usize has already applied its own limit.
                return MatchedArg{.value = static_cast<std::uint64_t>(*number), .source = source};
            }
            // Text and paths are kept as written. A flag has returned above and is listed only to
            // complete the switch.
            case ValueKind::text:
            case ValueKind::path:
            case ValueKind::flag: break;
        }
        return MatchedArg{.value = text, .source = source};
    }

    std::shared_ptr<HelpFormatter> formatter_;
    std::unique_ptr<CLI::App> app_;
    Node root_;
};

}  // namespace

// A new parser is built for each call, because CLI11's options and the nodes keep the counts and
// texts of a parse.
base::Result<ParseOutcome> parse_command_line(const std::vector<std::string>& arguments, const Environment& env) {
    try {
        // Construction belongs inside the try: CLI11 throws while options are being added, for
        // instance on a duplicate name.
        Parser parser(command_tree());
        return parser.parse(arguments, env);
    } catch (const CLI::Error& e) {
        // Only a definition that CLI11 refuses gets here; parse errors are answered above.
        return base::fail(base::Error(e.what()).context("the command-line definition is invalid"));
    }
}

}  // namespace cli
