#pragma once
// Reads an exported text table back as numpy.loadtxt and Python's csv reader
// do: rows split at the delimiter (at runs of blanks when there is none or a
// blank), fields in double quotes kept whole, every row as many fields as
// the first, every value a number. Anything else is a read failure.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace qvt::test {

struct ReadTable {
    QStringList Names; // the header's fields, unquoted
    std::vector<std::vector<double>> Rows;
    QString Error; // empty when every line read
};

// `delimiter` as the reader is told it: "" for whitespace (numpy's default).
inline QStringList SplitFields(const QString& line, const QString& delimiter)
{
    const bool blanks = delimiter.isEmpty();
    const auto separates = [&](QChar c) { return blanks ? (c == ' ' || c == '\t') : c == delimiter[0]; };
    QStringList fields;
    QString field;
    bool open = false;   // a field has begun
    bool quoted = false; // inside its quotes
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (quoted) {
            if (c != '"')
                field += c;
            else if (i + 1 < line.size() && line[i + 1] == '"')
                field += line[++i];
            else
                quoted = false;
            continue;
        }
        if (separates(c)) {
            if (blanks && !open)
                continue; // a run of blanks is one separator, leading blanks none
            fields << field;
            field.clear();
            open = false;
            continue;
        }
        if (c == '"' && !open)
            quoted = true;
        else
            field += c;
        open = true;
    }
    if (open || !blanks)
        fields << field;
    return fields;
}

inline ReadTable ReadBack(const QByteArray& bytes, const QString& delimiter, bool header, int skipLines = 0)
{
    ReadTable t;
    QStringList lines = QString::fromLatin1(bytes).split("\r\n");
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    lines = lines.mid(skipLines);
    qsizetype columns = -1;
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QStringList fields = SplitFields(lines[n], delimiter);
        if (columns < 0)
            columns = fields.size();
        if (fields.size() != columns) {
            t.Error = QString("line %1 has %2 fields, not %3").arg(n + 1).arg(fields.size()).arg(columns);
            return t;
        }
        if (header && n == 0) {
            t.Names = fields;
            continue;
        }
        std::vector<double> row;
        for (const QString& f : fields) {
            bool ok = false;
            const double v = f.trimmed().toDouble(&ok);
            if (!ok) {
                t.Error = QString("line %1: \"%2\" is no number").arg(n + 1).arg(f);
                return t;
            }
            row.push_back(v);
        }
        t.Rows.push_back(std::move(row));
    }
    return t;
}

// The delimiter a reader is given for a stored delimiter code: blanks for
// none and a blank, else the character itself (TAB for the refused decimal
// point, which writes TAB).
inline QString ReaderDelimiter(int code)
{
    switch (code) {
    case 1:
    case 4:
        return "\t";
    case 3:
        return ",";
    default:
        return "";
    }
}

} // namespace qvt::test
