/*
 * Builds the qd4tool command line with CLI11: Declare installs a help formatter and registers the
 * six subcommands. The callback of the chosen subcommand stores its work in a CommandRun, which is
 * run only after parsing succeeds. Parse errors print a complaint and the usage of the deepest
 * command parsed, then exit with 2; help and version go through CLI11's exit. Last, a failed write
 * to standard output turns any outcome into status 1.
 */
#include "tools/CommandLine.h"

#include "engine/Messages.h"
#include "engine/run/CommandBoundary.h"
#include "platform/FileError.h"
#include "platform/ProductVersion.h"
#include "tools/Commands.h"
#include "tools/ConsoleUi.h"
#include "tools/Printable.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace qd4::tool {
namespace {

const char kFooter[] = "Run 'qd4tool COMMAND --help' for more about one command.";

bool IsDigitName(const std::string& str)
{
    return str.size() == 1 && str[0] >= '0' && str[0] <= '9';
}

// The help in the house layout: the usage line first ("usage: qd4tool list
// FILE [--json]"), then the operands, options or commands, then the prose.
class CHelpFormatter : public CLI::Formatter {
public:
    // The usage line comes first; only subcommands add their description, since the root app is
    // built with an empty one.
    std::string make_help(const CLI::App* app, std::string strName, CLI::AppFormatMode mode) const override
    {
        std::string strHelp = make_usage(app, strName);
        if (app->get_parent())
            strHelp += app->get_description() + "\n";
        strHelp += make_positionals(app) + make_groups(app, mode) + make_subcommands(app, mode);
        if (!app->get_footer().empty())
            strHelp += "\n" + app->get_footer() + "\n";
        return strHelp;
    }

    std::string make_usage(const CLI::App* app, std::string strName) const override
    {
        return "usage: " + strName + Synopsis(app) + "\n";
    }

    // The operands and options of app as they are written on a command line.
    static std::string Synopsis(const CLI::App* app)
    {
        std::string strOptions, strOperands;
        for (const CLI::Option* opt : app->get_options()) {
            if (opt == app->get_help_ptr())
                continue;
            if (opt->get_positional()) {
                strOperands += " " + opt->get_name(true, false);
                continue;
            }
            std::string str = OptionName(opt);
            if (opt->get_type_size() != 0 && !opt->get_type_name().empty())
                str += " " + opt->get_type_name();
            strOptions += opt->get_required() ? " " + str : " [" + str + "]";
        }
        if (!app->get_subcommands({}).empty())
            strOperands += " COMMAND ARGS...";
        return app->get_parent() ? strOperands + strOptions : strOptions + strOperands;
    }

    // One name per option; a run of one-digit flags (-1 .. -9) as "-1..-9".
    static std::string OptionName(const CLI::Option* opt)
    {
        const std::vector<std::string>& snames = opt->get_snames();
        // This applies only when every short name is a single digit. Front and back are used, so
        // registering -1 through -9 in order gives "-1..-9". Otherwise the first long name wins
        // over the first short one.
        if (snames.size() > 1 && std::all_of(snames.begin(), snames.end(), IsDigitName))
            return "-" + snames.front() + "..-" + snames.back();
        return opt->get_lnames().empty() ? "-" + snames.front() : "--" + opt->get_lnames().front();
    }

    std::string make_option_name(const CLI::Option* opt, bool bPositional) const override
    {
        if (bPositional)
            return opt->get_name(true, false);
        // The option list shows a digit run as its range too, not as nine names.
        if (OptionName(opt).find("..") != std::string::npos)
            return OptionName(opt);
        return opt->get_name(false, true);
    }

    std::string make_option_opts(const CLI::Option* opt) const override
    {
        // Flags take no value, so only options with a value and a type name get it after their
        // name.
        const bool bValue = !opt->get_positional() && opt->get_type_size() != 0 && !opt->get_type_name().empty();
        return bValue ? " " + opt->get_type_name() : "";
    }

    std::string make_subcommand(const CLI::App* sub) const override
    {
        std::ostringstream out;
        // Each entry in the command list shows the command's full synopsis beside its description.
        CLI::detail::format_help(out, sub->get_name() + Synopsis(sub), sub->get_description(), get_column_width());
        return out.str();
    }
};

void Declare(CLI::App& app, CommandRun& run)
{
    app.formatter(std::make_shared<CHelpFormatter>());
    app.get_formatter()->column_width(24);
    app.get_formatter()->label("Positionals", "Operands");
    // Before the commands: each takes it over.
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag("--version", kVersionLine, "print the product name and version and exit");
    // Exactly one subcommand must be given; otherwise parsing throws and the usage error is
    // printed.
    app.require_subcommand(1);
    app.footer(kFooter);
    AddStatusCommand(app, run);
    AddApplyCommand(app, run);
    AddMakeCommand(app, run);
    AddListCommand(app, run);
    AddVerifyCommand(app, run);
    AddSignCommand(app, run);
    // Puts the subcommands under a "Commands" heading in the help.
    for (CLI::App* sub : app.get_subcommands({}))
        sub->group("Commands");
}

// The complaint, and the usage of the command that was being parsed.
int UsageError(const CLI::App& app, const Args& args, const CLI::ParseError& e)
{
    std::string strWhat = e.what();
    // When no subcommand was matched and the first word is not an option, the complaint is an
    // unknown command instead of CLI11's message.
    if (app.get_subcommands().empty() && !args.empty() && !args[0].empty() && args[0][0] != '-')
        strWhat = "unknown command '" + args[0] + "'";
    const CLI::App* pCommand = &app;
    std::string strName = app.get_name();
    // Follows the first chosen subcommand at each level, so the message names, for example,
    // "qd4tool apply" along with that command's synopsis.
    for (std::vector<CLI::App*> chosen = app.get_subcommands(); !chosen.empty(); chosen = chosen[0]->get_subcommands()) {
        pCommand = chosen[0];
        strName += " " + pCommand->get_name();
    }
    // Pending standard output is flushed first, so that it comes before the complaint on a shared
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n\nusage: %s%s\nRun '%s --help' for more.\n", strName.c_str(),
                 Printable(strWhat).c_str(), strName.c_str(), CHelpFormatter::Synopsis(pCommand).c_str(),
                 strName.c_str());
    return 2;
}

} // namespace

int RunCommandLine(const Args& args)
{
    int nExit = 1;
    CConsoleUi ui;
    if (RunAtCommandBoundary(ui, [&] {
            CLI::App app("", "qd4tool");
            CommandRun run;
            Declare(app, run);
            // CLI11's vector form of parse takes the arguments in reverse order.
            std::vector<std::string> reversed(args.rbegin(), args.rend());
            try {
                app.parse(reversed);
            } catch (const CLI::ParseError& e) {
                // Help and version are raised as ParseErrors with the Success code; app.exit
                // prints them to standard output and returns their status.
                if (e.get_exit_code() != static_cast<int>(CLI::ExitCodes::Success)) {
                    nExit = UsageError(app, args, e);
                    return;
                }
                nExit = app.exit(e, std::cout, std::cerr);
                std::cout.flush();
                return;
            }
            // A successful parse has run the chosen subcommand's callback, which stored its work
            // in run.
            nExit = run();
        }))
        nExit = 1;
    // Output lost on the way (a full disk, a closed pipe) is a failure,
    // however the command went.
    std::cout.flush();
    // errno is cleared so that the cause reported comes from this flush and not from an earlier
    // call.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout) {
        std::fprintf(stderr, "qd4tool: %s\n",
                     WithOsErrorCause(kStdoutFailed, errno).c_str());
        return 1;
    }
    return nExit;
}

} // namespace qd4::tool
