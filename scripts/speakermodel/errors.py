class ConversionError(Exception):
    """Input that cannot be converted; the message says what is wrong."""
