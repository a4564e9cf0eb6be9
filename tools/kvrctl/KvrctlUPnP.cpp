/*
 * Small helpers shared by the kvrctl subcommands: choosing a network interface, printing flat JSON
 * objects one per line, and splitting arguments into options and words.
 */
#include "tools/kvrctl/KvrctlUPnP.h"

#include <cstdio>

namespace KvrctlUPnP {

std::optional<KVRNetworkInterface> interfaceNamed(const QString& name)
{
    // The first entry with this name that carries an address wins; with no such entry the result
    // is empty.
    for (const auto& iface : KVRNetworkInterfaces::list())
        if (iface.name == name && iface.address) return iface;
    return std::nullopt;
}

namespace {
QString quoted(const QString& s)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : s) {
        switch (c.unicode()) {
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default:
            if (c.unicode() < 0x20) out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else out += c;
        }
    }
    return out + QLatin1Char('"');
}

}  // namespace

QString jsonLine(const std::vector<Field>& fields)
{
    QStringList parts;
    // Raw values go in unescaped, so they must already be valid JSON: {t,"1.5",raw} then
    // {state,"PLAYING"} gives {"t":1.5,"state":"PLAYING"}.
    for (const auto& f : fields) parts << quoted(f.key) + QLatin1Char(':') + (f.raw ? f.value : quoted(f.value));
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

void printLine(const QString& line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    // Flushing after every line lets a reader on a pipe see each event immediately.
    std::fflush(stdout);
}

bool parseOptions(const QStringList& args, const QStringList& known, std::map<QString, QString>* options,
                  QStringList* words)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (!a.startsWith(QLatin1String("--"))) {
            if (words) words->append(a);
            continue;
        }
        const QString name = a.mid(2);
        // The word after a known option is always taken as its value, even if it starts with "--".
        // A repeated option keeps its last value.
        if (!known.contains(name) || i + 1 >= args.size()) return false;
        (*options)[name] = args[++i];
    }
    return true;
}

}  // namespace KvrctlUPnP
