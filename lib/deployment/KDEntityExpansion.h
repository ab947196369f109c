#ifndef KDENTITYEXPANSION_H
#define KDENTITYEXPANSION_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// The bound on what the internal entities of a package descriptor expand
/// to, for every reader of one (the deployment daemon's, the package
/// tool's): the DOM and the validating parser expand them in full, and the
/// stream reader bounds one reference at a time only, so a short entity
/// repeated a hundred thousand times stands for hundreds of megabytes.
///
/// The count follows every place where those parsers expand a general
/// entity: references in the content and in attribute values, in the
/// defaults of the internal subset's attribute lists, and in the
/// replacement texts of other entities (character references in an
/// entity's value are replaced first, as when the entity is declared).
/// Each default also counts as one expansion of its value wherever an
/// element of its list opens, in the content or in an entity's text, as the
/// stream reader and the validating parser give it to every such element.
/// Parameter entities and general entities have names of their own. What
/// the count does not follow, a parameter-entity reference in the internal
/// subset (its text can declare further entities), is refused. Nothing is
/// expanded: each entity's share is counted once.
///
/// The subset may declare no more than `MaxDeclarations` entities and
/// attributes: the DOM compares each entity's value with every other
/// entity's name, and the stream reader every element with every attribute
/// declared, so that a few hundred kilobytes of declarations cost minutes.
class KDEntityExpansion
{
public:
    /// Far above any descriptor written by hand.
    static constexpr qint64 MaxExpandedCharacters = 1 << 20;
    static constexpr qint64 MaxEntityExpansions = 10000;
    static constexpr int MaxDeclarations = 256;

    /// True when the entities of the document expand to no more than the
    /// limits in all (a document without an internal subset always does, and
    /// so does one this count cannot read, which no parser reads either).
    /// Otherwise false, with `message` "Entities expand to more than 1048576
    /// characters or 10000 expansions in all" and `line` and `column` of the
    /// reference or tag that goes over, "The document type refers to a
    /// parameter entity" and the place of the reference, or "The document
    /// type declares more than 256 entities and attributes" and the place of
    /// the declaration too many. Bytes are decoded as the stream reader
    /// decodes them: by their byte-order mark or the way "<" is written,
    /// whatever the XML declaration says, else by the encoding it names,
    /// else as UTF-8. Names end where the reader ends them: at XML's white
    /// space only.
    static bool bounded(const QByteArray& xml, QString* message = nullptr, int* line = nullptr, int* column = nullptr);
    /// The same for a text already decoded.
    static bool bounded(const QString& xml, QString* message = nullptr, int* line = nullptr, int* column = nullptr);
};

#endif // KDENTITYEXPANSION_H
