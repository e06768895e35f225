"""The ranges the library accepts, mirrored from kestrel.h (a test compares them),
and the EM4469 block rule kestrel.h publishes, derived from them."""

NO_PORT = -13  # PortOpen's result when the port could not be opened

PORT_COUNT = 8  # port numbers 0..7 = COM1..COM8
H4150_FIRST_USER_WORD = 3
H4150_LAST_USER_WORD = 31  # rd_h4150_block: 3..31
H4150_FIRST_WRITABLE_WORD = 2  # write_h4150_block: 2..31
H4150_USER_BYTES = 116  # byte range of the buffer calls
EM4469_FIRST_DATA_BLOCK = 4
EM4469_LAST_DATA_BLOCK = 15  # 0,1 read-only; 2 write-only (password); 3 neither
EM4469_PASSWORD_BLOCK = 2
EEPROM_BLOCKS = 32  # blocks 0..31
EEPROM_BLOCK_SIZE = 8
EEPROM_BYTES = 256


def _em4469_data_block(block: int) -> bool:
    return EM4469_FIRST_DATA_BLOCK <= block <= EM4469_LAST_DATA_BLOCK


def em4469_readable(block: int) -> bool:
    """Whether Em4469_ReadBlock takes the block: 0, 1 and the data blocks (2,
    the password, is write-only; 3 is neither)."""
    return 0 <= block < EM4469_PASSWORD_BLOCK or _em4469_data_block(block)


def em4469_writable(block: int) -> bool:
    """Whether Em4469_WriteBlock takes the block: the password block and the
    data blocks."""
    return block == EM4469_PASSWORD_BLOCK or _em4469_data_block(block)

__all__ = [
    "NO_PORT",
    "PORT_COUNT",
    "H4150_FIRST_USER_WORD",
    "H4150_LAST_USER_WORD",
    "H4150_FIRST_WRITABLE_WORD",
    "H4150_USER_BYTES",
    "EM4469_FIRST_DATA_BLOCK",
    "EM4469_LAST_DATA_BLOCK",
    "EM4469_PASSWORD_BLOCK",
    "EEPROM_BLOCKS",
    "EEPROM_BLOCK_SIZE",
    "EEPROM_BYTES",
    "em4469_readable",
    "em4469_writable",
]
