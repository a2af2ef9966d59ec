# The test PKI, made once at configure time in the build tree: a root CA, a TLS
# leaf for the dev hosts, code-signing leaves (the test publisher, a foreign one,
# one under an untrusted root) and a time-stamping authority.
set(QFH_TEST_PKI_DIR ${CMAKE_BINARY_DIR}/test-pki)
find_program(QFH_OPENSSL openssl REQUIRED)

function(qfh_openssl)
  execute_process(COMMAND ${QFH_OPENSSL} ${ARGN} WORKING_DIRECTORY ${QFH_TEST_PKI_DIR}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "test PKI: openssl ${ARGN} failed: ${err}")
  endif()
endfunction()

function(qfh_key name)
  qfh_openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ${name}.key)
endfunction()

# name, subject, issuer, extension file section text
function(qfh_leaf name subject issuer extensions)
  qfh_key(${name})
  file(WRITE ${QFH_TEST_PKI_DIR}/${name}.ext "${extensions}\n")
  qfh_openssl(req -new -key ${name}.key -subj ${subject} -out ${name}.csr)
  qfh_openssl(x509 -req -in ${name}.csr -CA ${issuer}.pem -CAkey ${issuer}.key -CAcreateserial
              -days 3650 -sha256 -extfile ${name}.ext -out ${name}.pem)
endfunction()

if(NOT EXISTS ${QFH_TEST_PKI_DIR}/tsa.pem)
  file(MAKE_DIRECTORY ${QFH_TEST_PKI_DIR})
  foreach(root root-ca untrusted-root)
    qfh_key(${root})
  endforeach()
  qfh_openssl(req -x509 -new -key root-ca.key -subj "/C=XX/O=Quibb Test/CN=Quibb Test Root CA" -days 3650
              -sha256 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
              -out root-ca.pem)
  qfh_openssl(req -x509 -new -key untrusted-root.key -subj "/C=XX/O=Elsewhere/CN=Untrusted Test Root CA"
              -days 3650 -sha256 -addext basicConstraints=critical,CA:TRUE
              -addext keyUsage=critical,keyCertSign,cRLSign -out untrusted-root.pem)
  set(code_signing "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning")
  qfh_leaf(server "/CN=release.quibb.test" root-ca
           "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:release.quibb.test,IP:127.0.0.1,DNS:localhost")
  qfh_leaf(publisher "/C=XX/O=Quibb Test/CN=Quibb Test Publisher" root-ca "${code_signing}")
  qfh_leaf(foreign "/C=XX/O=Foreign Test/CN=Foreign Test Publisher" root-ca "${code_signing}")
  qfh_leaf(untrusted-publisher "/C=XX/O=Quibb Test/CN=Quibb Test Publisher" untrusted-root "${code_signing}")
  qfh_leaf(tsa "/C=XX/O=Quibb Test/CN=Quibb Test TSA" root-ca
           "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping")
endif()
