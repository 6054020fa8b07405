# Credentials: the bearer-token syntax (the protected token store joins it here).
list(APPEND CLIENT_SOURCES
  src/credentials/bearer_token.cpp
)
