/*
 * Checks the allow list against table-driven peers and entries. A parsed list must admit listed
 * addresses and networks, IPv4-mapped IPv6 peers included, and refuse the rest. A list with any
 * bad entry must fail to parse, name that entry and stay empty.
 */
#include "AddressAllowList.h"

#include <QtTest>

class TestAddressAllowList : public QObject
{
    Q_OBJECT

private slots:
    void allows_data();
    void allows();
    void badEntries_data();
    void badEntries();
};

void TestAddressAllowList::allows_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("allowed");

    const QStringList local{"127.0.0.1", "::1"};
    // An empty list admits every peer rather than none.
    QTest::newRow("empty list allows everyone") << QStringList() << "203.0.113.9" << true;
    QTest::newRow("listed IPv4 address") << local << "127.0.0.1" << true;
    // A dual-stack socket reports an IPv4 peer in mapped IPv6 form, and the IPv4 entry must still
    // match it.
    QTest::newRow("IPv4 peer on a dual-stack socket") << local << "::ffff:127.0.0.1" << true;
    QTest::newRow("listed IPv6 address") << local << "::1" << true;
    QTest::newRow("other address") << local << "127.0.0.2" << false;
    QTest::newRow("inside an IPv4 network") << QStringList{"10.0.0.0/8"} << "10.200.3.4" << true;
    QTest::newRow("mapped peer inside an IPv4 network") << QStringList{"10.0.0.0/8"} << "::ffff:10.1.2.3" << true;
    QTest::newRow("outside an IPv4 network") << QStringList{"10.0.0.0/8"} << "11.0.0.1" << false;
    QTest::newRow("inside an IPv6 network") << QStringList{"fd00::/8"} << "fd12:3456::1" << true;
    // Families are not mixed: a plain IPv4 peer is never inside an IPv6 network.
    QTest::newRow("IPv4 peer against an IPv6 network") << QStringList{"fd00::/8"} << "10.0.0.1" << false;
    // Blanks around an entry are trimmed before the address is read.
    QTest::newRow("blanks around an entry") << QStringList{" 192.0.2.7 "} << "192.0.2.7" << true;
}

void TestAddressAllowList::allows()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, peer);
    QFETCH(bool, allowed);

    AddressAllowList list;
    QVERIFY(list.parse(entries));
    QCOMPARE(list.allows(QHostAddress(peer)), allowed);
}

void TestAddressAllowList::badEntries_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("bad");

    QTest::newRow("host name") << QStringList{"127.0.0.1", "localhost"} << "localhost";
    QTest::newRow("prefix too long") << QStringList{"10.0.0.0/33"} << "10.0.0.0/33";
    // The bad entry reported is the text as written, here the empty string itself.
    QTest::newRow("empty entry") << QStringList{""} << "";
    QTest::newRow("network without a prefix") << QStringList{"10.0.0.0/"} << "10.0.0.0/";
}

void TestAddressAllowList::badEntries()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, bad);

    AddressAllowList list;
    // It is preset to a value no row expects, so the comparison proves that parse() wrote it.
    QString badEntry = QStringLiteral("unset");
    QVERIFY(!list.parse(entries, &badEntry));
    QCOMPARE(badEntry, bad);
    // A refused list is left empty, not half filled.
    QVERIFY(list.isEmpty());
}

QTEST_GUILESS_MAIN(TestAddressAllowList)
#include "tst_address_allow_list.moc"
