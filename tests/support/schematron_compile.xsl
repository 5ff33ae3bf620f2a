<?xml version="1.0" encoding="UTF-8"?>
<!--
  Compiles a Schematron schema (queryBinding xslt2) into an XSLT 2.0
  stylesheet that writes SVRL: one svrl:failed-assert (id, flag, location,
  test, svrl:text) per assert that does not hold.

  Covered, as the rule files the tests run use it: ns, let (schema, pattern
  and rule level), xsl:function, pattern, rule, assert and report with
  literal text. Not covered: abstract patterns and rules, include, phases
  (every pattern runs), value-of and name inside messages; a schema that
  uses one stops the compile with a message rather than check less.

  Each pattern is a mode of its own that walks every element and attribute
  of the document; its rules are templates in document order with falling
  priorities, so the first rule whose context matches a node is the one
  that fires, and the walk goes on below it.
-->
<xsl:stylesheet version="2.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:axsl="urn:tallvane:generated-xslt"
    xmlns:sch="http://purl.oclc.org/dsdl/schematron"
    xmlns:svrl="http://purl.oclc.org/dsdl/svrl"
    exclude-result-prefixes="sch">

  <xsl:namespace-alias stylesheet-prefix="axsl" result-prefix="xsl"/>
  <xsl:output method="xml" indent="yes"/>

  <xsl:template match="/sch:schema">
    <xsl:variable name="unsupported" select="
        (//sch:pattern[@abstract = 'true' or @is-a], //sch:rule[@abstract = 'true' or not(@context)],
         //sch:extends, //sch:include, //sch:let[not(@value)],
         (//sch:assert | //sch:report)/*)[1]"/>
    <xsl:if test="$unsupported">
      <xsl:message terminate="yes">
        <xsl:text>schematron_compile: unsupported construct </xsl:text>
        <xsl:value-of select="name($unsupported)"/>
      </xsl:message>
    </xsl:if>
    <axsl:stylesheet version="2.0">
      <xsl:for-each select="sch:ns">
        <xsl:namespace name="{@prefix}" select="string(@uri)"/>
      </xsl:for-each>
      <axsl:output method="xml" indent="yes"/>
      <xsl:for-each select="sch:let | sch:pattern/sch:let">
        <axsl:variable name="{@name}" select="{@value}"/>
      </xsl:for-each>
      <xsl:copy-of select="xsl:function"/>

      <axsl:template match="/">
        <svrl:schematron-output title="{normalize-space(sch:title)}">
          <xsl:for-each select="sch:pattern">
            <svrl:active-pattern>
              <xsl:if test="@id">
                <axsl:attribute name="id" select="'{@id}'"/>
              </xsl:if>
            </svrl:active-pattern>
            <axsl:apply-templates mode="{sch:mode-name(.)}" select="/"/>
          </xsl:for-each>
        </svrl:schematron-output>
      </axsl:template>

      <xsl:apply-templates select="sch:pattern"/>

      <!-- The location of a node as the usual Schematron full path. -->
      <axsl:template match="*" mode="location">
        <axsl:apply-templates mode="location" select="parent::*"/>
        <axsl:text>/</axsl:text>
        <axsl:choose>
          <axsl:when test="namespace-uri() = ''">
            <axsl:value-of select="name()"/>
          </axsl:when>
          <axsl:otherwise>
            <axsl:value-of select="concat('*:', local-name(), '[namespace-uri()=''', namespace-uri(), ''']')"/>
          </axsl:otherwise>
        </axsl:choose>
        <axsl:value-of select="concat('[', 1 + count(preceding-sibling::*[local-name() = local-name(current()) and namespace-uri() = namespace-uri(current())]), ']')"/>
      </axsl:template>
      <axsl:template match="@*" mode="location">
        <axsl:apply-templates mode="location" select="parent::*"/>
        <axsl:choose>
          <axsl:when test="namespace-uri() = ''">
            <axsl:value-of select="concat('/@', name())"/>
          </axsl:when>
          <axsl:otherwise>
            <axsl:value-of select="concat('/@*[local-name()=''', local-name(), ''' and namespace-uri()=''', namespace-uri(), ''']')"/>
          </axsl:otherwise>
        </axsl:choose>
      </axsl:template>
    </axsl:stylesheet>
  </xsl:template>

  <xsl:function name="sch:mode-name" as="xs:string" xmlns:xs="http://www.w3.org/2001/XMLSchema">
    <xsl:param name="pattern" as="element(sch:pattern)"/>
    <xsl:sequence select="concat('P', count($pattern/preceding-sibling::sch:pattern) + 1)"/>
  </xsl:function>

  <xsl:template match="sch:pattern">
    <xsl:variable name="mode" select="sch:mode-name(.)"/>
    <xsl:variable name="rules" select="sch:rule"/>
    <xsl:for-each select="$rules">
      <axsl:template match="{@context}" mode="{$mode}" priority="{1000 + count($rules) - position()}">
        <xsl:for-each select="sch:let">
          <axsl:variable name="{@name}" select="{@value}"/>
        </xsl:for-each>
        <xsl:apply-templates select="sch:assert | sch:report"/>
        <axsl:apply-templates mode="{$mode}" select="@*|*"/>
      </axsl:template>
    </xsl:for-each>
    <axsl:template match="text()" mode="{$mode}" priority="-1"/>
    <axsl:template match="@*|node()" mode="{$mode}" priority="-2">
      <axsl:apply-templates mode="{$mode}" select="@*|*"/>
    </axsl:template>
  </xsl:template>

  <xsl:template match="sch:assert | sch:report">
    <axsl:if test="{if (self::sch:assert) then concat('not(', @test, ')') else @test}">
      <svrl:failed-assert>
        <axsl:attribute name="id" select="'{@id}'"/>
        <axsl:attribute name="flag" select="'{@flag}'"/>
        <axsl:attribute name="location">
          <axsl:apply-templates mode="location" select="."/>
        </axsl:attribute>
        <axsl:attribute name="test">
          <axsl:text><xsl:value-of select="@test"/></axsl:text>
        </axsl:attribute>
        <svrl:text>
          <axsl:text><xsl:value-of select="normalize-space(.)"/></axsl:text>
        </svrl:text>
      </svrl:failed-assert>
    </axsl:if>
  </xsl:template>

</xsl:stylesheet>
