<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" xmlns:exsl="http://exslt.org/common" extension-element-prefixes="exsl">
  <xsl:output method="xml" indent="yes" encoding="ISO-8859-1" cdata-section-elements="code"/>
  <xsl:strip-space elements="*"/>
  <xsl:key name="by-name" match="*" use="name()"/>
  <xsl:param name="p" select="'default'"/>
  <xsl:decimal-format name="eu" decimal-separator="," grouping-separator="."/>
  <xsl:template match="/">
    <report p="{$p}">
      <xsl:apply-templates select="*"/>
      <xsl:apply-templates select="//*" mode="index">
        <xsl:sort select="name()"/>
        <xsl:sort select="string-length(.)" data-type="number" order="descending"/>
      </xsl:apply-templates>
      <xsl:variable name="rtf"><a>1</a><a>2</a></xsl:variable>
      <total><xsl:value-of select="count(exsl:node-set($rtf)/a)"/></total>
      <code>if (a &lt; b) { c(); }</code>
    </report>
  </xsl:template>
  <xsl:template match="*">
    <xsl:element name="{name()}">
      <xsl:copy-of select="@*"/>
      <xsl:attribute name="n"><xsl:number level="any" format="i"/></xsl:attribute>
      <xsl:apply-templates/>
    </xsl:element>
  </xsl:template>
  <xsl:template match="text()">
    <xsl:for-each select="str:tokenize(., ' ')"><w><xsl:value-of select="."/></w></xsl:for-each>
  </xsl:template>
  <xsl:template match="*" mode="index">
    <entry id="{generate-id()}" same="{count(key('by-name', name()))}"
           size="{format-number(string-length(.) * 1000.5, '#.##0,00', 'eu')}"/>
  </xsl:template>
  <xsl:template match="comment()|processing-instruction()">
    <xsl:copy/>
    <xsl:message>saw <xsl:value-of select="name()"/></xsl:message>
  </xsl:template>
</xsl:stylesheet>
