-- What the sandbox (bash scripts/sandbox.sh) starts with, on each of its two systems:
-- the example table and procedure of the guide, as docs/sandbox.md and docs/procedures.md
-- show them. Add your own statements here; `sandbox-reset` (or bash scripts/sandbox.sh
-- --reset) starts the sandbox again from this file. A statement ends with ";" at the end
-- of a line; a CREATE PROCEDURE runs to the END line that closes its body.

CREATE TABLE MYLIB.ORDERS (
    ID       INTEGER NOT NULL PRIMARY KEY,
    CUSTOMER VARCHAR(30) NOT NULL,
    AMOUNT   DECIMAL(9, 2),
    PLACED   DATE,
    STATUS   CHAR(8)
);
INSERT INTO MYLIB.ORDERS VALUES
    (101, 'Acme',   120.50, '2024-03-01', 'OPEN'),
    (102, 'Globex',  75.00, '2024-03-02', 'OPEN'),
    (103, 'Acme',     9.99, '2024-03-05', 'SHIPPED');

CREATE PROCEDURE MYLIB.CUSTOMER_ORDERS (
    IN  P_CUSTOMER VARCHAR(30),
    OUT P_COUNT    INTEGER,
    OUT P_TOTAL    DECIMAL(11, 2))
DYNAMIC RESULT SETS 1
LANGUAGE SQL
BEGIN
    DECLARE ORDERS CURSOR WITH RETURN FOR
        SELECT ID, AMOUNT FROM MYLIB.ORDERS WHERE CUSTOMER = P_CUSTOMER ORDER BY ID;
    SELECT COUNT(*), SUM(AMOUNT) INTO P_COUNT, P_TOTAL FROM MYLIB.ORDERS WHERE CUSTOMER = P_CUSTOMER;
    OPEN ORDERS;
END
